// What answers and screen analyses share: the request whose body streams back as plain text and
// the display that follows it chunk by chunk.
import { abortError, apiPost, readStreamedText } from '../api/client';
import { errorText } from '../bridge';
import type { AnswerSlot, AnswerTicket } from './answerSlot';

/** The object without its fields whose value is empty (absent, null or ""). */
export function withoutEmpty(fields: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined && v !== null && v !== ''));
}

/** The text an answer area shows for a failure. */
export function failureText(err: unknown, fallback: string): string {
  return `Error: ${(err instanceof Error ? err.message : errorText(err)) || fallback}`;
}

export interface StreamLogs {
  /** Headers arrived after `ms`. */
  ttfb: (ms: number, status: number) => void;
  /** A failure status with the body's text. */
  failed: (status: number, text: string) => void;
}

export interface StreamedAnswer {
  text: string;
  /** Whole milliseconds from sending to the end of the body. */
  ms: number;
}

/**
 * Posts `body` to `path` and shows the answer as it streams, while `ticket` owns the answer
 * slot. A failure status's body goes to `logs.failed` before it becomes the error's message
 * ("Server returned {status}" when the body is empty). An abort rejects with an AbortError and
 * leaves the display alone.
 */
export async function streamAnswer(
  path: string,
  body: unknown,
  logs: StreamLogs,
  slot: AnswerSlot,
  ticket: AnswerTicket,
): Promise<StreamedAnswer> {
  const { signal } = ticket;
  const started = performance.now();
  const elapsed = () => Math.round(performance.now() - started);
  const res = await apiPost(path, body, signal);
  if (signal.aborted) throw abortError();
  logs.ttfb(elapsed(), res.status);
  const text = await readStreamedText(res, (sofar) => slot.update(ticket, sofar), signal, logs.failed);
  if (signal.aborted) throw abortError();
  return { text, ms: elapsed() };
}
