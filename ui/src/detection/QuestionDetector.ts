// Decides when the interviewer has finished a question. Final transcript segments build the
// current utterance; when it ends (speech_final), a local phrase tier takes it after a short
// delay, and the backend's classifier is asked after 1 s for utterances the phrases do not claim.
// More speech of the interviewer, interim results included, withdraws whatever was about to be
// taken. While system audio is on it carries the interviewer and the microphone the candidate:
// the candidate's speech never becomes part of a question; it ends the interviewer's turn, so
// a decision about to be taken is taken at once. Without system audio the microphone is the
// only stream and carries the questions.
import { apiPost } from '../api/client';
import { audioStore, CAPTURE_FLAG, type CaptureSource } from '../stores/audioStore';
import type { QAEntry } from '../stores/types';
import { textTail } from '../textTail';
import type { EchoFilter } from './echo';
import {
  isClosingRemark,
  isExcluded,
  isLocalQuestion,
  isUnfinished,
  localDelayMs,
  sameWords,
  sentences,
  wordsOf,
} from './patterns';

export const REMOTE_DELAY_MS = 1_000;
export const MERGE_WINDOW_MS = 8_000;
export const DUPLICATE_WINDOW_MS = 5_000;
export const REPLACE_WINDOW_MS = 6_000;
/** The most text a candidate question (and so a classifier request) carries. */
export const CANDIDATE_MAX_CHARS = 600;
/** The most text an utterance that never ends keeps. */
const BUFFER_MAX_CHARS = 2_000;

/** Payload of the "transcript" and "system-transcript" events. */
export interface TranscriptEvent {
  text: string;
  is_final: boolean;
  speech_final: boolean;
  confidence?: number;
}

export interface QuestionDetectorOptions {
  /**
   * Called with every question taken (after its chip was added), and with the question it
   * replaces when that one was emitted less than the replace window ago.
   */
  onQuestion: (question: string, replaced?: string) => void;
  addDetectedQuestion?: (text: string, id: string) => void;
  removeDetectedQuestion?: (id: string) => void;
  /** The session's questions and answers, for the classifier's context. */
  getHistory?: () => QAEntry[];
  post?: (path: string, body: unknown) => Promise<Response>;
  /** The stream that carries the interviewer's questions (default: system audio while it is on). */
  questionSource?: () => CaptureSource;
}

interface Utterance {
  text: string;
  at: number;
  unfinished: boolean;
  /** A closing remark or small talk: nothing that follows builds on it. */
  aside: boolean;
}

interface CancelMark {
  cancelled: boolean;
}

/** What an ended utterance is: a remark to let the candidate go on, or a possible question. */
interface Plan {
  remark: boolean;
  /** The utterance, with the earlier one it continues (bounded). */
  candidate: string;
  /** The question the phrase tier takes from it, or null. */
  local: string | null;
}

/** Words that open a follow-up to the question just asked ("And how did you measure it?"). */
const CONTINUATION = /^(?:and|also|or|plus|but)\b/i;

/**
 * The utterance as the rules read it: white space normalised, a closing remark after the
 * question dropped ("Tell me about yourself. Take your time."), a sentence said twice in a row
 * kept once.
 */
function tidy(buffer: string): string {
  const text = buffer.replace(/\s+/g, ' ').trim();
  const parts = sentences(text);
  while (parts.length > 1 && isClosingRemark(parts.at(-1) ?? '')) parts.pop();
  const kept = parts.filter((part, i) => i === 0 || !sameWords(part, parts[i - 1] ?? ''));
  return kept.join(' ');
}

/** The shortest run of last sentences that the phrase tier takes, when small talk came first. */
function questionAtEnd(text: string): string | null {
  const parts = sentences(text);
  for (let i = parts.length - 1; i > 0; i--) {
    const tail = parts.slice(i).join(' ');
    if (isLocalQuestion(tail)) return tail;
  }
  return null;
}

/** Whether `part`'s words all occur, in order and together, in `whole`. */
function containsWords(whole: string, part: string): boolean {
  return ` ${wordsOf(whole).join(' ')} `.includes(` ${wordsOf(part).join(' ')} `);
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
  private lastUtterance: Utterance | null = null;
  private lastQuestion: { text: string; at: number; id: string } | null = null;
  /** When the candidate last spoke (while the streams carry a speaker each). */
  private otherSpokeAt = -Infinity;
  private pending: { timer: ReturnType<typeof setTimeout>; decide: () => void } | null = null;
  private mark: CancelMark | null = null;

  private readonly onQuestion: (question: string, replaced?: string) => void;
  private readonly addChip: (text: string, id: string) => void;
  private readonly removeChip: (id: string) => void;
  private readonly getHistory: () => QAEntry[];
  private readonly post: (path: string, body: unknown) => Promise<Response>;
  private readonly questionSource: () => CaptureSource;

  constructor(options: QuestionDetectorOptions) {
    this.onQuestion = options.onQuestion;
    this.addChip = options.addDetectedQuestion ?? ((text, id) => audioStore.getState().addDetectedQuestion(text, id));
    this.removeChip = options.removeDetectedQuestion ?? ((id) => audioStore.getState().removeDetectedQuestion(id));
    this.getHistory = options.getHistory ?? (() => audioStore.getState().qaHistory);
    this.post = options.post ?? ((path, body) => apiPost(path, body));
    this.questionSource =
      options.questionSource ?? (() => (audioStore.getState().isSystemAudioActive ? 'system' : 'mic'));
  }

  /**
   * One transcript event. A final segment is definitive for its stretch of audio and the next
   * one continues after it, so every final segment of an utterance is appended; the segment
   * with speech_final ends the utterance. Without a source the event is the interviewer's.
   */
  processTranscript(text: string, isFinal: boolean, speechFinal: boolean, source?: CaptureSource): void {
    if (!text.trim()) return;
    if (source !== undefined && source !== this.questionSource()) {
      this.otherSpeakerSpoke();
      return;
    }
    this.cancelPending();
    if (isFinal) this.buffer = textTail(this.buffer ? `${this.buffer} ${text}` : text, BUFFER_MAX_CHARS);
    if (!speechFinal) return;

    const plan = this.plan();
    if (!plan || plan.remark) {
      // A closing remark leaves the question and its answer alone.
      this.take(plan);
      return;
    }
    const mark: CancelMark = { cancelled: false };
    this.mark = mark;
    const local = plan.local;
    if (local !== null) {
      this.schedule(localDelayMs(local), () => {
        this.take(plan);
        this.emit(local);
      });
    } else {
      this.schedule(REMOTE_DELAY_MS, () => {
        this.take(plan);
        if (!mark.cancelled) void this.classify(plan.candidate, mark);
      });
    }
  }

  /** Closing the live view: nothing pending may fire afterwards. */
  dispose(): void {
    this.cancelPending();
  }

  /** The candidate speaking ends the interviewer's turn: a pending decision is taken now. */
  private otherSpeakerSpoke(): void {
    this.otherSpokeAt = Date.now();
    const pending = this.pending;
    if (!pending) return;
    clearTimeout(pending.timer);
    this.pending = null;
    pending.decide();
  }

  private schedule(ms: number, decide: () => void): void {
    const timer = setTimeout(() => {
      this.pending = null;
      decide();
    }, ms);
    this.pending = { timer, decide };
  }

  private cancelPending(): void {
    if (this.pending) clearTimeout(this.pending.timer);
    this.pending = null;
    if (this.mark) this.mark.cancelled = true;
  }

  /** What the ended utterance in the buffer is; null when it holds nothing. */
  private plan(): Plan | null {
    const utterance = tidy(this.buffer);
    if (!utterance) return null;
    if (isClosingRemark(utterance)) return { remark: true, candidate: utterance, local: null };
    const now = Date.now();
    let candidate = utterance;
    const previous = this.lastUtterance;
    const question = this.lastQuestion;
    if (previous && now - previous.at < MERGE_WINDOW_MS && this.continues(previous)) {
      // A question cut by a pause ("What about" … "scaling it to ten servers?"), or led in by the
      // interviewer's own words ("So for the payment service you built" … "how would you scale it?").
      candidate = `${previous.text} ${utterance}`;
    } else if (question && now - question.at < MERGE_WINDOW_MS && this.followsUp(utterance, question)) {
      candidate = `${question.text} ${utterance}`;
    }
    candidate = textTail(candidate, CANDIDATE_MAX_CHARS);
    const local = isLocalQuestion(candidate) ? candidate : isExcluded(candidate) ? questionAtEnd(candidate) : null;
    return { remark: false, candidate, local };
  }

  /**
   * Whether the next utterance goes on from `previous`: it stopped mid-sentence, or it led in to
   * what comes (no question was taken from it, it was no aside, and the candidate has not spoken
   * since: the interviewer's turn goes on).
   */
  private continues(previous: Utterance): boolean {
    if (previous.unfinished) return true;
    const asked = this.lastQuestion !== null && this.lastQuestion.at >= previous.at;
    return !previous.aside && !asked && this.otherSpokeAt < previous.at;
  }

  /**
   * A follow-up changes the question just asked: it reads as a question on its own and is no
   * repeat of it, and either the candidate has not spoken since or it says it goes on ("And…").
   */
  private followsUp(utterance: string, question: { text: string; at: number }): boolean {
    if (containsWords(question.text, utterance) || !isLocalQuestion(utterance)) return false;
    return CONTINUATION.test(utterance) || this.otherSpokeAt < question.at;
  }

  private take(plan: Plan | null): void {
    if (plan) {
      const unfinished = !plan.remark && isUnfinished(plan.candidate);
      const aside = plan.remark || isExcluded(plan.candidate);
      this.lastUtterance = { text: plan.candidate, at: Date.now(), unfinished, aside };
    }
    this.buffer = '';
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
    // A repeat is a duplicate whatever words the merge put around it.
    if (last && now - last.at < DUPLICATE_WINDOW_MS && sameWords(tidy(question), last.text)) return;
    let replaced: string | undefined;
    if (last && now - last.at < REPLACE_WINDOW_MS) {
      this.removeChip(last.id);
      replaced = last.text;
    }
    const id = `dq-${now}`;
    this.lastQuestion = { text: question, at: now, id };
    this.addChip(question, id);
    this.onQuestion(question, replaced);
  }
}

/**
 * The live view's handling of one transcript event: events of a stream that is switched off are
 * ignored; final text joins the shared transcript, except words the other stream said just
 * before (the microphone hearing the speakers); every event goes to the detector, except the
 * microphone's echo of the interviewer, which is not the candidate speaking.
 */
export function handleTranscriptEvent(
  detector: QuestionDetector,
  source: CaptureSource,
  event: TranscriptEvent,
  echo?: EchoFilter,
): void {
  const state = audioStore.getState();
  if (!state[CAPTURE_FLAG[source]]) return;
  const text = typeof event.text === 'string' ? event.text : '';
  const isFinal = Boolean(event.is_final);
  const repeated = echo !== undefined && state.isMicActive && state.isSystemAudioActive && echo.isEcho(source, text, isFinal);
  if (isFinal && !repeated) state.appendTranscription(text);
  if (repeated && source === 'mic') return;
  detector.processTranscript(text, isFinal, Boolean(event.speech_final), source);
}
