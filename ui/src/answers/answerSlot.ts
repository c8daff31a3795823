// One answer streams at a time. Every answer, screen analysis and follow-up of a live session
// takes the one slot: starting another aborts the running one, whose late chunks are then
// ignored, and only the answer that owns the slot may end `isGenerating`. A detected question
// that the detector replaces shortly after takes its answer with it: the answer is aborted, or,
// when it already ended, its history entry is removed and its messages are never queued.
import { clockTime } from '../clockTime';
import type { TranscriptMessage } from '../lifecycle/sessionLifecycle';
import { audioStore } from '../stores/audioStore';
import type { QAEntry } from '../stores/types';

export interface AnswerTicket {
  readonly question: string;
  readonly signal: AbortSignal;
  /** Until when the detector may still replace this question (ms since the epoch), or 0. */
  readonly replaceableUntil: number;
}

/** What an answer that the end of the session cuts off leaves: its entry, and its messages. */
export interface CutOff {
  /** The history entry, or false for an answer that leaves none (a screen analysis). */
  entry: boolean;
  /** The session messages of the question and its partial answer. */
  messages: (question: string, answer: string) => TranscriptMessage[];
}

interface Ticket extends AnswerTicket {
  readonly controller: AbortController;
  readonly cutOff: CutOff | null;
  text: string;
}

/** What a cut-off answer ends with, in the history and the stored messages. */
export const CUT_OFF_MARK = ' […] (cut off: the session ended before the answer was complete)';

interface Held {
  question: string;
  entry: QAEntry;
  timer: ReturnType<typeof setTimeout> | null;
  messages: TranscriptMessage[];
}

export class AnswerSlot {
  private current: Ticket | null = null;
  private recorded: Held[] = [];
  private closed = false;

  constructor(private readonly queue: (message: TranscriptMessage) => void) {}

  /**
   * Aborts the running answer and reserves the slot for a new one. `cutOff` says what the answer
   * leaves when the end of the session cuts it off (nothing without it).
   */
  start(question: string, replaceableUntil = 0, cutOff: CutOff | null = null): AnswerTicket {
    if (this.current) {
      this.current.controller.abort();
      this.finish(this.current);
    }
    const controller = new AbortController();
    if (this.closed) controller.abort();
    const ticket: Ticket = { question, signal: controller.signal, replaceableUntil, controller, cutOff, text: '' };
    if (!this.closed) this.current = ticket;
    return ticket;
  }

  /** The session is over: nothing may write into the stores any more. */
  get isClosed(): boolean {
    return this.closed;
  }

  /** Whether the ticket still owns the slot (not aborted, not superseded, session not over). */
  owns(ticket: AnswerTicket): boolean {
    return this.current === ticket && !ticket.signal.aborted;
  }

  /** Shows `question` with an empty answer while one is produced. */
  show(ticket: AnswerTicket, question = ticket.question): void {
    if (this.owns(ticket)) audioStore.getState().beginAnswer(question);
  }

  /** The text so far. */
  update(ticket: AnswerTicket, text: string): void {
    if (!this.owns(ticket)) return;
    (ticket as Ticket).text = text;
    audioStore.getState().updateAnswer(text);
  }

  /**
   * A completed answer: its history entry now, its session messages once the question can no
   * longer be replaced.
   */
  record(ticket: AnswerTicket, question: string, answer: string, messages: TranscriptMessage[] = []): void {
    if (!this.owns(ticket)) return;
    const entry: QAEntry = { question, answer, time: clockTime() };
    audioStore.getState().recordAnswer(entry);
    const wait = ticket.replaceableUntil - Date.now();
    if (wait <= 0) {
      for (const message of messages) this.queue(message);
      return;
    }
    const held: Held = { question: ticket.question, entry, timer: null, messages };
    held.timer = setTimeout(() => this.release(held), wait);
    this.recorded.push(held);
  }

  /** A failure shown in the answer area. */
  fail(ticket: AnswerTicket, text: string): void {
    if (this.owns(ticket)) audioStore.getState().updateAnswer(text);
  }

  /** The ticket's work is over; only the answer that owns the slot ends `isGenerating`. */
  finish(ticket: AnswerTicket): void {
    if (this.current !== ticket) return;
    this.current = null;
    audioStore.getState().setIsGenerating(false);
  }

  /** The detector replaced `question`: its answer goes with it. */
  retract(question: string): void {
    if (this.current?.question === question) {
      this.current.controller.abort();
      this.finish(this.current);
    }
    for (const held of this.recorded.filter((h) => h.question === question)) {
      if (held.timer) clearTimeout(held.timer);
      this.recorded = this.recorded.filter((h) => h !== held);
      audioStore.getState().removeAnswer(held.entry);
    }
  }

  /**
   * The session is over: completed answers keep their messages, and the running one is aborted;
   * a question's answer is kept as far as it came, marked as cut off.
   */
  close(): void {
    const running = this.current;
    this.closed = true;
    this.current = null;
    running?.controller.abort();
    for (const held of [...this.recorded]) this.release(held);
    if (!running?.cutOff) return;
    const answer = `${running.text.trimEnd()}${CUT_OFF_MARK}`.trim();
    if (running.cutOff.entry) audioStore.getState().recordAnswer({ question: running.question, answer, time: clockTime() });
    for (const message of running.cutOff.messages(running.question, answer)) this.queue(message);
  }

  private release(held: Held): void {
    if (held.timer) clearTimeout(held.timer);
    this.recorded = this.recorded.filter((h) => h !== held);
    for (const message of held.messages) this.queue(message);
  }
}
