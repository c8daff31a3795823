import { useEffect } from 'react';
import { errorText, invoke } from '../bridge';
import { updateStore, useUpdateStore, type UpdateOffer, type UpdateStatus } from '../stores/updateStore';

export const CHECK_DELAY_MS = 3_000;

/** The status the banner shows: once dismissed, "idle" for the rest of the run. */
export function useUpdateStatus(): UpdateStatus {
  return useUpdateStore((s) => (s.dismissed ? 'idle' : s.flow));
}

export async function checkForUpdate(): Promise<void> {
  try {
    const offer = await invoke<UpdateOffer | null>('plugin:updater|check');
    if (offer && typeof offer.version === 'string') {
      updateStore.setState({ offer, version: offer.version, flow: 'available' });
    }
  } catch (err) {
    console.error('[updater] Check failed:', errorText(err));
  }
}

export async function installUpdate(): Promise<void> {
  updateStore.setState({ flow: 'downloading', error: null });
  try {
    await invoke('plugin:updater|download_and_install');
    updateStore.setState({ flow: 'installing' });
    await invoke('plugin:process|restart');
  } catch (err) {
    const message = errorText(err);
    console.error('[updater] Install failed:', message);
    updateStore.setState({ flow: 'error', error: message || 'Update failed' });
  }
}

export function dismissUpdate(): void {
  updateStore.setState({ dismissed: true });
}

/** Looks for an update once, a little after start. */
export function UpdateController() {
  useEffect(() => {
    const timer = setTimeout(() => void checkForUpdate(), CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  return null;
}
