import { useEffect } from 'react';
import { create } from 'zustand';
import { errorText, invoke } from '../bridge';

export type UpdateStatus = 'idle' | 'available' | 'downloading' | 'installing' | 'error';

export interface UpdateOffer {
  version: string;
  body?: string;
}

interface UpdateState {
  flow: UpdateStatus;
  offer: UpdateOffer | null;
  version: string | null;
  error: string | null;
  dismissed: boolean;
}

export const CHECK_DELAY_MS = 3_000;

export const useUpdateState = create<UpdateState>()(() => ({
  flow: 'idle',
  offer: null,
  version: null,
  error: null,
  dismissed: false,
}));

/** The status the banner shows: once dismissed, "idle" for the rest of the run. */
export function useUpdateStatus(): UpdateStatus {
  return useUpdateState((s) => (s.dismissed ? 'idle' : s.flow));
}

export async function checkForUpdate(): Promise<void> {
  try {
    const offer = await invoke<UpdateOffer | null>('plugin:updater|check');
    if (offer && typeof offer.version === 'string') {
      useUpdateState.setState({ offer, version: offer.version, flow: 'available' });
    }
  } catch (err) {
    console.error('[updater] Check failed:', errorText(err));
  }
}

export async function installUpdate(): Promise<void> {
  useUpdateState.setState({ flow: 'downloading', error: null });
  try {
    await invoke('plugin:updater|download_and_install');
    useUpdateState.setState({ flow: 'installing' });
    await invoke('plugin:process|restart');
  } catch (err) {
    const message = errorText(err);
    console.error('[updater] Install failed:', message);
    useUpdateState.setState({ flow: 'error', error: message || 'Update failed' });
  }
}

export function dismissUpdate(): void {
  useUpdateState.setState({ dismissed: true });
}

/** Looks for an update once, a little after start. */
export function UpdateController() {
  useEffect(() => {
    const timer = setTimeout(() => void checkForUpdate(), CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  return null;
}
