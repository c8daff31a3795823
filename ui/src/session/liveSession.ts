// The live session behind the SessionView: clock and limits, captures, transcript events, question
// routing and the end. It lives from the moment the live view first opens until the session ends
// or the user logs out, whether the window shows the view or the launcher bubble.
import { createStore } from 'zustand';
import { clearTokensAtSignOut } from '../auth/credentials';
import { errorText, invoke, listen, type Unlisten } from '../bridge';
import { audioStore } from '../stores/audioStore';
import { authStore, enterSignedOutState } from '../stores/authStore';
import { sessionStore } from '../stores/sessionStore';
import type { QAEntry } from '../stores/types';
import { uiStore } from '../stores/uiStore';
import type { AnswerOptions } from '../answers/ResponseGenerator';
import { transcriptQuestion } from '../answers/ResponseGenerator';
import { EchoFilter } from '../detection/echo';
import {
  handleTranscriptEvent,
  REPLACE_WINDOW_MS,
  type QuestionDetector,
  type TranscriptEvent,
} from '../detection/QuestionDetector';
import { pageParts } from './liveParts';
import { AudioCaptureControl, onCaptureStatus, stopCaptures, type CaptureStatus } from './audioCapture';
import { SessionLimits, TICK_MS, elapsedSeconds } from './sessionClock';

export const SIGNED_OUT_NOTICE = 'You were signed out, so the session has ended. Sign in again to start a new one.';
export const SERVER_ENDED_NOTICE = 'The session was ended by the server.';

/** Answers and screen analysis (one per live session). */
export interface Answering {
  generateResponse(text?: string, options?: AnswerOptions): Promise<void>;
  generateWithScreenContext(text: string, options?: AnswerOptions): Promise<void>;
  captureAndAnalyzeScreen(): Promise<void>;
  clearScreenContext(): void;
  hasScreenContext(): boolean;
  /** The detector replaced `question`: its answer is aborted, or taken out of the history. */
  retract(question: string): void;
  /** The session is over: the running answer, analysis or follow-up is dropped. */
  dispose(): void;
}

export interface LiveParts {
  /** The session lifecycle's end (completes when the session is closed). */
  endSession: (reason: 'user_ended') => Promise<void>;
  createDetector: (onQuestion: (question: string, replaced?: string) => void) => QuestionDetector;
  createAnswering: (stopMic: () => Promise<void>) => Answering;
}

let parts: LiveParts = pageParts;

/** Replaces the parts new live sessions are made of (tests use stand-ins). */
export function configureLiveSession(p: LiveParts): void {
  parts = p;
}

/** State of the live session that only the live view shows. */
interface LiveViewState {
  /** The running live session, or null. */
  session: LiveSession | null;
  /** Why the session stopped while the view stays open, or null. */
  stoppedNotice: string | null;
  /** The session is ending: the captures are off, the last messages are being sent. */
  ending: boolean;
}

export const liveViewStore = createStore<LiveViewState>()(() => ({ session: null, stoppedNotice: null, ending: false }));

export const ENDING_NOTICE = 'Ending the session…';
export const RECONNECTING_NOTICE = 'Reconnecting to the server…';

/**
 * Puts text on the system clipboard through the executable, which keeps it after the page
 * forgets it; the web view's own clipboard refuses writes outside a click (an end by a limit).
 */
async function copyToClipboard(text: string): Promise<void> {
  try {
    await invoke('copy_to_clipboard', { text });
  } catch (err) {
    console.warn('[EndSession] Copying the Q&A to the clipboard failed:', errorText(err));
  }
}

/** The Q&A text put on the clipboard at the end: "Q1: ...\nA1: ..." separated by empty lines. */
export function qaClipboardText(history: QAEntry[]): string {
  return history.map((e, i) => `Q${i + 1}: ${e.question}\nA${i + 1}: ${e.answer}`).join('\n\n');
}

/**
 * The last sentence of the transcript, or its last 150 characters when that piece is empty. Only
 * the end of the transcript is looked at: it grows for hours and this runs on every event.
 */
export function lastSentence(transcript: string): string {
  for (let i = transcript.length - 2; i >= 0; i--) {
    const c = transcript[i];
    if ((c === '.' || c === '!' || c === '?') && /\s/.test(transcript[i + 1] ?? '')) {
      const last = transcript.slice(i + 2);
      return last.trim() === '' ? transcript.slice(-150) : last;
    }
  }
  return transcript.trim() === '' ? transcript.slice(-150) : transcript;
}

class LiveSession {
  readonly audio = new AudioCaptureControl();
  private readonly detector: QuestionDetector;
  private readonly echo = new EchoFilter();
  private readonly answering: Answering;
  private readonly limits: SessionLimits;
  private readonly startedAt = performance.now();
  private tick: ReturnType<typeof setInterval> | null = null;
  private unlisten: Promise<Unlisten | null>[] = [];
  private unsubscribe: (() => void)[] = [];
  private closing = false;

  constructor(private readonly parts: LiveParts) {
    this.answering = parts.createAnswering(this.audio.stopMic);
    this.detector = parts.createDetector((q, replaced) => this.onDetected(q, replaced));
    const type = sessionStore.getState().sessionType;
    this.limits = new SessionLimits(type, {
      charge: () => {
        const s = sessionStore.getState();
        return s.credits >= 1 ? s.deductCredits(1) : null;
      },
      notify: (m) => uiStore.getState().showAudioTooltip(m),
      end: () => void this.end(),
    });
  }

  open(): void {
    this.startClock();
    this.unlisten = [
      this.subscribe('transcript', (e) => this.onTranscript('mic', e as TranscriptEvent)),
      this.subscribe('system-transcript', (e) => this.onTranscript('system', e as TranscriptEvent)),
      this.subscribe('capture-status', (e) => onCaptureStatus(e as CaptureStatus)),
    ];
    void this.audio.onKeyChange(sessionStore.getState().deepgramTempKey);
    this.unsubscribe = [
      sessionStore.subscribe((s, prev) => {
        if (s.deepgramTempKey !== prev.deepgramTempKey) void this.audio.onKeyChange(s.deepgramTempKey);
        // The lifecycle ends a session the backend closed: stop the captures before it resets them.
        if (s.sessionStatus === 'ending' && prev.sessionStatus !== 'ending' && !this.closing) {
          void this.audio.stopAll();
          liveViewStore.setState({ stoppedNotice: SERVER_ENDED_NOTICE });
        }
      }),
      authStore.subscribe((s, prev) => {
        if (prev.isAuthenticated && !s.isAuthenticated && !this.closing) void this.stopForLostSignIn();
      }),
    ];
  }

  private subscribe(event: string, handler: (payload: unknown) => void): Promise<Unlisten | null> {
    return listen(event, handler).catch((err: unknown) => {
      console.error(`[SessionView] Listening to ${event} failed:`, errorText(err));
      return null;
    });
  }

  private startClock(): void {
    if (this.tick) return;
    this.tick = setInterval(() => {
      const t = elapsedSeconds(this.startedAt);
      uiStore.getState().setSessionTimer(t);
      this.limits.check(t);
    }, TICK_MS);
    uiStore.getState().setSessionTimer(0);
    this.limits.check(0);
  }

  private stopClock(): void {
    if (this.tick) clearInterval(this.tick);
    this.tick = null;
  }

  private onTranscript(source: 'mic' | 'system', event: TranscriptEvent): void {
    if (this.closing) return;
    handleTranscriptEvent(this.detector, source, event, this.echo);
  }

  /**
   * A detected question is answered at once, unless automatic answers are off or the user's
   * screen analysis is running (the chip stays for "Accept"). A question it replaces takes its
   * answer with it.
   */
  private onDetected(question: string, replaced?: string): void {
    if (replaced !== undefined) this.answering.retract(replaced);
    if (!sessionStore.getState().autoGenerate) return;
    if (audioStore.getState().screenAnalyzeState === 'capturing') return;
    void this.answer(question, { replaceableUntil: Date.now() + REPLACE_WINDOW_MS });
  }

  /** Routes a question: with a screen context to a screen follow-up, else to a plain answer. */
  answer(question: string, options: AnswerOptions = {}): Promise<void> {
    return this.answering.hasScreenContext()
      ? this.answering.generateWithScreenContext(question, options)
      : this.answering.generateResponse(question, options);
  }

  acceptChip(id: string, text: string): void {
    audioStore.getState().removeDetectedQuestion(id);
    void this.answer(text);
  }

  /** "Answer" in the transcript bar: the end of the transcript as a plain question. */
  answerTranscript(): void {
    const question = transcriptQuestion(audioStore.getState().transcription);
    if (question) void this.answering.generateResponse(question);
  }

  /** "AI Answer" in the toolbar: leaves the screen context, then answers the transcript. */
  aiAnswer(): void {
    this.answering.clearScreenContext();
    this.answerTranscript();
  }

  analyzeScreen(): void {
    void this.answering.captureAndAnalyzeScreen();
  }

  /**
   * Ends the session (End Session, or a limit). The captures stop at once and the view says that
   * the session is ending; the lifecycle's end (last messages, a cut-off answer among them, and
   * "/api/session-end") is bounded, and the view leaves when it is over.
   */
  async end(): Promise<void> {
    if (this.closing) return;
    this.closing = true;
    liveViewStore.setState({ ending: true });
    const session = sessionStore.getState();
    const free = session.sessionType === 'free';
    const saveTranscript = session.saveTranscript;
    const stopped = this.stopEverything();
    // After the stop: a cut-off answer is part of the history now.
    const history = audioStore.getState().qaHistory;
    const copied = saveTranscript && history.length > 0 ? copyToClipboard(qaClipboardText(history)) : Promise.resolve();
    try {
      await this.parts.endSession('user_ended');
    } catch (err) {
      console.error('[EndSession] lifecycleEndSession failed:', errorText(err));
    }
    if (free) {
      try {
        sessionStore.getState().recordFreeSessionEnd();
      } catch (err) {
        console.error('[EndSession] recordFreeSessionEnd failed:', errorText(err));
      }
    }
    await copied;
    await stopped;
    this.leave();
  }

  /**
   * Logout from the live view's menu: the session gets its last send and its end with the
   * session token (bounded like any end), then the user is signed out.
   */
  async logout(): Promise<void> {
    if (this.closing) return;
    this.closing = true;
    liveViewStore.setState({ ending: true });
    const stopped = this.stopEverything();
    await this.endQuietly();
    await stopped;
    await clearTokensAtSignOut('[SessionView] clearAuthTokens failed:');
    sessionStore.getState().resetSessionSetup();
    // Also resets the runtime session.
    enterSignedOutState();
    this.leave();
  }

  /**
   * The sign-in was lost mid-session: everything stops, the session gets its last send and its
   * end with the session token, which still works; the view stays open and says why.
   */
  private async stopForLostSignIn(): Promise<void> {
    const stopped = this.stopEverything();
    liveViewStore.setState({ stoppedNotice: SIGNED_OUT_NOTICE });
    await this.endQuietly();
    await stopped;
  }

  /** Stops the work, the captures (at once, without waiting) and the session's answers. */
  private stopEverything(): Promise<void> {
    const audio = audioStore.getState();
    const captures = { mic: audio.isMicActive, system: audio.isSystemAudioActive };
    this.stopWork();
    return stopCaptures(captures);
  }

  private async endQuietly(): Promise<void> {
    try {
      await this.parts.endSession('user_ended');
    } catch (err) {
      console.error('[EndSession] lifecycleEndSession failed:', errorText(err));
    }
  }

  private stopWork(): void {
    this.audio.close();
    this.stopClock();
    this.detector.dispose();
    this.answering.dispose();
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
    for (const pending of this.unlisten) void pending.then((off) => off?.().catch(() => undefined));
    this.unlisten = [];
  }

  private leave(): void {
    const audio = audioStore.getState();
    audio.resetAudioState();
    audio.clearDetectedQuestions();
    const ui = uiStore.getState();
    ui.resetSessionTimer();
    ui.setShowEndConfirm(false);
    ui.setView('create');
    ui.setStep('type');
    if (liveViewStore.getState().session === this) liveViewStore.setState({ session: null, ending: false });
  }

  /** The page leaves the live view without ending (it should not happen): stop quietly. */
  dispose(): void {
    this.closing = true;
    this.stopWork();
  }
}

/** The running live session, or null. */
export function liveSession(): LiveSession | null {
  return liveViewStore.getState().session;
}

/** Opens the live session when the live view first opens (again: the same one). */
export function openLiveSession(): LiveSession {
  const running = liveSession();
  if (running) return running;
  const session = new LiveSession(parts);
  liveViewStore.setState({ session, stoppedNotice: null, ending: false });
  session.open();
  return session;
}

/** Forgets the live session when the page shows the setup again. */
export function closeLiveSession(): void {
  liveSession()?.dispose();
  liveViewStore.setState({ session: null, ending: false });
}

export type { LiveSession };
