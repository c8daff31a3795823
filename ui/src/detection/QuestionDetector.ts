// Decides when a speaker has finished a question. Final transcript segments of both streams build
// the current utterance; when it ends (speech_final), a local phrase tier takes it after a short
// delay, and the backend's classifier is asked after 1 s for utterances the phrases do not claim.
// Any new speech, interim results included, withdraws whatever was about to be taken.
import { apiPost } from '../api/client';
import { audioStore, CAPTURE_FLAG, type CaptureSource } from '../stores/audioStore';
import type { QAEntry } from '../stores/types';
import { isLocalQuestion, localDelayMs } from './patterns';

export const REMOTE_DELAY_MS = 1_000;
export const MERGE_WINDOW_MS = 8_000;
export const DUPLICATE_WINDOW_MS = 5_000;
export const REPLACE_WINDOW_MS = 6_000;

/** Payload of the "transcript" and "system-transcript" events. */
export interface TranscriptEvent {
  text: string;
  is_final: boolean;
  speech_final: boolean;
  confidence?: number;
}

export interface QuestionDetectorOptions {
  /** Called with every question taken (after its chip was added). */
  onQuestion: (question: string) => void;
  addDetectedQuestion?: (text: string, id: string) => void;
  removeDetectedQuestion?: (id: string) => void;
  /** The session's questions and answers, for the classifier's context. */
  getHistory?: () => QAEntry[];
  post?: (path: string, body: unknown) => Promise<Response>;
}

interface Stamped {
  text: string;
  at: number;
}

interface CancelMark {
  cancelled: boolean;
}

/** The last three questions with the start of their answers, or "" without any. */
export function recentContext(history: readonly QAEntry[]): string {
  return history
    .slice(-3)
    .map((e) => `Q: ${e.question}\nA: ${e.answer.slice(0, 200)}...`)
    .join('\n\n');
}

export class QuestionDetector {
  private buffer = '';
  private lastCandidate: Stamped | null = null;
  private lastQuestion: (Stamped & { id: string }) | null = null;
  private localTimer: ReturnType<typeof setTimeout> | null = null;
  private remoteTimer: ReturnType<typeof setTimeout> | null = null;
  private mark: CancelMark | null = null;

  private readonly onQuestion: (question: string) => void;
  private readonly addChip: (text: string, id: string) => void;
  private readonly removeChip: (id: string) => void;
  private readonly getHistory: () => QAEntry[];
  private readonly post: (path: string, body: unknown) => Promise<Response>;

  constructor(options: QuestionDetectorOptions) {
    this.onQuestion = options.onQuestion;
    this.addChip = options.addDetectedQuestion ?? ((text, id) => audioStore.getState().addDetectedQuestion(text, id));
    this.removeChip = options.removeDetectedQuestion ?? ((id) => audioStore.getState().removeDetectedQuestion(id));
    this.getHistory = options.getHistory ?? (() => audioStore.getState().qaHistory);
    this.post = options.post ?? ((path, body) => apiPost(path, body));
  }

  /**
   * One transcript event of either stream. A final segment is definitive for its stretch of
   * audio and the next one continues after it, so every final segment of an utterance is
   * appended; the segment with speech_final ends the utterance.
   */
  processTranscript(text: string, isFinal: boolean, speechFinal: boolean): void {
    if (!text.trim()) return;
    this.cancelPending();
    if (isFinal) this.buffer = this.buffer ? `${this.buffer} ${text}` : text;
    if (!speechFinal) return;

    this.buffer = this.buffer.replace(/\s+/g, ' ').trim();
    const candidate = this.candidate();
    if (!candidate) {
      this.take();
      return;
    }

    const local = isLocalQuestion(candidate);
    if (local) {
      this.localTimer = setTimeout(() => {
        this.localTimer = null;
        const taken = this.take();
        if (taken) this.emit(taken);
      }, localDelayMs(candidate));
    }

    const mark: CancelMark = { cancelled: false };
    this.mark = mark;
    this.remoteTimer = setTimeout(() => {
      this.remoteTimer = null;
      if (local) return;
      const taken = this.take();
      if (!taken || mark.cancelled) return;
      void this.classify(taken, mark);
    }, REMOTE_DELAY_MS);
  }

  /** Closing the live view: nothing pending may fire afterwards. */
  dispose(): void {
    this.cancelPending();
  }

  private cancelPending(): void {
    if (this.localTimer !== null) clearTimeout(this.localTimer);
    if (this.remoteTimer !== null) clearTimeout(this.remoteTimer);
    this.localTimer = this.remoteTimer = null;
    if (this.mark) this.mark.cancelled = true;
  }

  /** The buffer, prefixed by the previous candidate while that is recent (split questions). */
  private candidate(): string {
    const buffered = this.buffer.trim();
    const last = this.lastCandidate;
    if (last && last.text && Date.now() - last.at < MERGE_WINDOW_MS) return `${last.text} ${buffered}`.trim();
    return buffered;
  }

  private take(): string {
    const candidate = this.candidate();
    if (candidate) this.lastCandidate = { text: candidate, at: Date.now() };
    this.buffer = '';
    return candidate;
  }

  private async classify(transcript: string, mark: CancelMark): Promise<void> {
    const context = recentContext(this.getHistory());
    const body: Record<string, string> = { transcript };
    if (context) body.recent_context = context;
    let answer: { isQuestion?: unknown; question?: unknown };
    try {
      const res = await this.post('/api/detect-question', body);
      if (!res.ok || mark.cancelled) return;
      answer = (await res.json()) as typeof answer;
    } catch {
      return; // a failed classification counts as no question
    }
    if (mark.cancelled || answer?.isQuestion !== true) return;
    if (typeof answer.question === 'string' && answer.question) this.emit(answer.question);
  }

  private emit(question: string): void {
    const now = Date.now();
    const last = this.lastQuestion;
    if (last && now - last.at < DUPLICATE_WINDOW_MS && last.text === question) return;
    if (last && now - last.at < REPLACE_WINDOW_MS) this.removeChip(last.id);
    const id = `dq-${now}`;
    this.lastQuestion = { text: question, at: now, id };
    this.addChip(question, id);
    this.onQuestion(question);
  }
}

/**
 * The live view's handling of one transcript event: events of a stream that is switched off are
 * ignored; final text joins the shared transcript; every event goes to the detector.
 */
export function handleTranscriptEvent(detector: QuestionDetector, source: CaptureSource, event: TranscriptEvent): void {
  const state = audioStore.getState();
  if (!state[CAPTURE_FLAG[source]]) return;
  const text = typeof event.text === 'string' ? event.text : '';
  if (event.is_final) state.appendTranscription(text);
  detector.processTranscript(text, Boolean(event.is_final), Boolean(event.speech_final));
}
