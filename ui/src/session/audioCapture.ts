// AudioCaptureControl: the live view's handle on the two captures and the recognition key.
import { errorText, invoke } from '../bridge';
import { audioStore, CAPTURE_FLAG, type CaptureSource } from '../stores/audioStore';
import { uiStore } from '../stores/uiStore';

export const AUTO_START_FAILED_NOTICE = 'System audio failed to start. Toggle it manually.';

interface Kind {
  start: string;
  stop: string;
  /** As the toggle's log line and notice name it. */
  label: string;
  /** As the transcription notices name it. */
  name: string;
}

const KINDS: Record<CaptureSource, Kind> = {
  mic: { start: 'start_mic_capture', stop: 'stop_mic_capture', label: 'Mic', name: 'Microphone' },
  system: { start: 'start_system_audio', stop: 'stop_system_audio', label: 'System audio', name: 'System audio' },
};

const isOn = (source: CaptureSource): boolean => audioStore.getState()[CAPTURE_FLAG[source]];
const setOn = (source: CaptureSource, on: boolean): void => audioStore.setState({ [CAPTURE_FLAG[source]]: on });

export class AudioCaptureControl {
  private lastKey: string | null = null;
  private systemStarted = false; // a start of system audio succeeded in this session
  private readonly starting: Record<CaptureSource, boolean> = { mic: false, system: false };
  private closed = false;

  /** The session is over: a start still on its way is undone as soon as it completes. */
  close(): void {
    this.closed = true;
  }

  /** Starts a capture; false when the session ended meanwhile (the capture is stopped again). */
  private async start(source: CaptureSource): Promise<boolean> {
    await invoke(KINDS[source].start);
    if (!this.closed) return true;
    await stopCaptures({ mic: source === 'mic', system: source === 'system' });
    return false;
  }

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
    if (this.systemStarted || this.starting.system || this.closed) return;
    this.starting.system = true;
    try {
      if (!(await this.start('system'))) return;
      this.systemStarted = true;
      setOn('system', true);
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
      if (isOn(source)) {
        await invoke(kind.stop);
        setOn(source, false);
      } else {
        this.starting[source] = true;
        if (!(await this.start(source))) return;
        setOn(source, true);
        if (source === 'system') this.systemStarted = true;
      }
      audioStore.getState().setAudioError(null);
    } catch (err) {
      const message = errorText(err);
      console.error(`[audio] ${kind.label} toggle error:`, message);
      audioStore.getState().setAudioError(message);
      uiStore.getState().showAudioTooltip(`${kind.label} error: ${message}`);
      setOn(source, false);
    } finally {
      this.starting[source] = false;
    }
  }

  /** Stops the microphone if it is on; a failure goes to the caller. */
  stopMic = async (): Promise<void> => {
    if (!isOn('mic')) return;
    await invoke(KINDS.mic.stop);
    setOn('mic', false);
  };

  /** Stops both captures; failures are logged. */
  stopAll = async (): Promise<void> => {
    await stopCaptures({ mic: isOn('mic'), system: isOn('system') });
  };
}

/** Stops the given captures (as noted earlier) and clears their flags; failures are logged. */
export async function stopCaptures(on: Record<CaptureSource, boolean>): Promise<void> {
  for (const source of ['mic', 'system'] as const) {
    if (!on[source]) continue;
    try {
      await invoke(KINDS[source].stop);
    } catch (err) {
      console.error(`[audio] Failed to stop ${KINDS[source].name.toLowerCase()}:`, errorText(err));
    }
    setOn(source, false);
  }
}

/** The notice for a "capture-status" event, and whether the source is now off. */
export interface CaptureStatus {
  source: CaptureSource;
  state: 'reconnecting' | 'live' | 'lost';
  message?: string;
}

export function onCaptureStatus(status: CaptureStatus): void {
  const kind = KINDS[status.source];
  if (!kind) return;
  const { name } = kind;
  const message = status.message?.trim();
  if (status.state === 'reconnecting') {
    uiStore.getState().showAudioTooltip(message || `${name}: connection lost, reconnecting...`);
  } else if (status.state === 'lost') {
    setOn(status.source, false);
    const text = message || `${name}: transcription stopped`;
    audioStore.getState().setAudioError(text);
    uiStore.getState().showAudioTooltip(text);
  }
}
