// A session start from the setup: the audio permission, then the lifecycle's start. One start
// at a time, whichever step is shown: the mark is in the session store, not in a step.
import { invoke } from '../bridge';
import { startSession } from '../lifecycle/sessionLifecycle';
import { audioStore } from '../stores/audioStore';
import { sessionStore, type SessionState } from '../stores/sessionStore';
import { uiStore } from '../stores/uiStore';

/** Shown for a failed start that brought no text of its own (no answer from the server). */
export const START_UNREACHABLE_WARNING = 'Could not reach the server. Check your connection and try again.';

/** Whether a start is running: asked for here, or under way in the lifecycle. */
export function isStarting(s: Pick<SessionState, 'startInProgress' | 'sessionStatus'>): boolean {
  return s.startInProgress || s.sessionStatus === 'starting';
}

/** The text that explains the last failed start, or null. */
export function startWarning(s: Pick<SessionState, 'sessionWarning' | 'startFailed'>): string | null {
  return s.sessionWarning || (s.startFailed ? START_UNREACHABLE_WARNING : null);
}

/** Starts a session and opens the live view; does nothing while another start runs. */
export async function startFromSetup(): Promise<void> {
  if (isStarting(sessionStore.getState())) return;
  // A new attempt forgets the last one's failure, so that its own failure shows its own text.
  sessionStore.setState({ startInProgress: true, startFailed: false, sessionWarning: null });
  try {
    try {
      await invoke('request_audio_permission');
    } catch (err) {
      console.error('[setup] Audio permission request failed:', err);
      return;
    }
    let started = false;
    try {
      started = await startSession();
    } catch (err) {
      console.error('[setup] Session start failed:', err);
    }
    if (started) {
      audioStore.getState().resetAudioState();
      uiStore.getState().setView('session');
    } else {
      sessionStore.setState({ startFailed: true });
    }
  } finally {
    sessionStore.setState({ startInProgress: false });
  }
}
