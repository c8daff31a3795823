// AudioCaptureControl: the live view's handle on the two captures and the recognition key.
import { errorText, invoke } from '../bridge';
import { audioStore } from '../stores/audioStore';
import { uiStore } from '../stores/uiStore';

export const AUTO_START_FAILED_NOTICE = 'System audio failed to start. Toggle it manually.';

export type CaptureSource = 'mic' | 'system';

interface Kind {
  start: string;
  stop: string;
  isOn: () => boolean;
  setOn: (on: boolean) => void;
  logTag: string;
  noticePrefix: string;
}

const KINDS: Record<CaptureSource, Kind> = {
  mic: {
    start: 'start_mic_capture',
    stop: 'stop_mic_capture',
    isOn: () => audioStore.getState().isMicActive,
    setOn: (on) => audioStore.getState().setMicActive(on),
    logTag: '[audio] Mic toggle error:',
    noticePrefix: 'Mic error: ',
  },
  system: {
    start: 'start_system_audio',
    stop: 'stop_system_audio',
    isOn: () => audioStore.getState().isSystemAudioActive,
    setOn: (on) => audioStore.getState().setSystemAudioActive(on),
    logTag: '[audio] System audio toggle error:',
    noticePrefix: 'System audio error: ',
  },
};

export class AudioCaptureControl {
  private lastKey: string | null = null;
  private systemStarted = false; // a start of system audio succeeded in this session
  private readonly starting: Record<CaptureSource, boolean> = { mic: false, system: false };

  /** Pushes a changed recognition key; starts system audio once per session. */
  async onKeyChange(key: string | null): Promise<void> {
    if (!key) {
      this.lastKey = null;
      return;
    }
    if (key === this.lastKey) return;
    this.lastKey = key;
    try {
      await invoke('set_deepgram_key', { apiKey: key });
    } catch (err) {
      console.error('[audio] Failed to set Deepgram key:', errorText(err));
      return;
    }
    if (this.systemStarted || this.starting.system) return;
    this.starting.system = true;
    try {
      await invoke('start_system_audio');
      this.systemStarted = true;
      audioStore.getState().setSystemAudioActive(true);
    } catch (err) {
      console.error('[audio] System audio auto-start failed:', errorText(err));
      uiStore.getState().showAudioTooltip(AUTO_START_FAILED_NOTICE);
    } finally {
      this.starting.system = false;
    }
  }

  toggleMic = () => this.toggle('mic');
  toggleSystemAudio = () => this.toggle('system');

  private async toggle(source: CaptureSource): Promise<void> {
    if (this.starting[source]) return;
    const kind = KINDS[source];
    try {
      if (kind.isOn()) {
        await invoke(kind.stop);
        kind.setOn(false);
      } else {
        this.starting[source] = true;
        await invoke(kind.start);
        kind.setOn(true);
        if (source === 'system') this.systemStarted = true;
      }
      audioStore.getState().setAudioError(null);
    } catch (err) {
      const message = errorText(err);
      console.error(kind.logTag, message);
      audioStore.getState().setAudioError(message);
      uiStore.getState().showAudioTooltip(kind.noticePrefix + message);
      kind.setOn(false);
    } finally {
      this.starting[source] = false;
    }
  }

  /** Stops the microphone if it is on; a failure goes to the caller. */
  stopMic = async (): Promise<void> => {
    if (!KINDS.mic.isOn()) return;
    await invoke(KINDS.mic.stop);
    KINDS.mic.setOn(false);
  };

  /** Stops both captures; failures are logged. */
  stopAll = async (): Promise<void> => {
    await stopCaptures({ mic: KINDS.mic.isOn(), system: KINDS.system.isOn() });
  };
}

/** Stops the given captures (as noted earlier) and clears their flags; failures are logged. */
export async function stopCaptures(on: Record<CaptureSource, boolean>): Promise<void> {
  for (const source of ['mic', 'system'] as const) {
    if (!on[source]) continue;
    try {
      await invoke(KINDS[source].stop);
    } catch (err) {
      console.error(`[audio] Failed to stop ${source === 'mic' ? 'microphone' : 'system audio'}:`, errorText(err));
    }
    KINDS[source].setOn(false);
  }
}

/** The notice for a "capture-status" event, and whether the source is now off. */
export interface CaptureStatus {
  source: CaptureSource;
  state: 'reconnecting' | 'live' | 'lost';
  message?: string;
}

const SOURCE_NAMES: Record<CaptureSource, string> = { mic: 'Microphone', system: 'System audio' };

export function onCaptureStatus(status: CaptureStatus): void {
  const kind = KINDS[status.source];
  if (!kind) return;
  const name = SOURCE_NAMES[status.source];
  const message = status.message?.trim();
  if (status.state === 'reconnecting') {
    uiStore.getState().showAudioTooltip(message || `${name}: connection lost, reconnecting...`);
  } else if (status.state === 'lost') {
    kind.setOn(false);
    const text = message || `${name}: transcription stopped`;
    audioStore.getState().setAudioError(text);
    uiStore.getState().showAudioTooltip(text);
  }
}
