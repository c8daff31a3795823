// What answers and screen analyses share: the request whose body streams back as plain text, the
// display that follows it chunk by chunk, and the completion time of a history entry.
import { apiPost, readStreamedText } from '../api/client';
import { errorText } from '../bridge';
import { audioStore } from '../stores/audioStore';

/** Local time in en-US style with two-digit hour and minute, e.g. "09:05 AM". */
export function completionTime(date: Date = new Date()): string {
  return date.toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' });
}

/** The object without its fields whose value is empty (absent, null or ""). */
export function withoutEmpty(fields: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined && v !== null && v !== ''));
}

export function isAbort(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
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

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

/**
 * Posts `body` to `path` and shows the answer in `aiResponse` as it streams. The status is
 * checked here, so that a failure's body is logged by the caller before it becomes the error's
 * message ("Server returned {status}" when the body is empty). An abort rejects with an
 * AbortError and leaves the display alone.
 */
export async function streamAnswer(
  path: string,
  body: unknown,
  logs: StreamLogs,
  signal?: AbortSignal,
): Promise<StreamedAnswer> {
  const started = performance.now();
  const elapsed = () => Math.round(performance.now() - started);
  const res = await apiPost(path, body, signal);
  if (signal?.aborted) throw abortError();
  logs.ttfb(elapsed(), res.status);
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    logs.failed(res.status, text);
    throw new Error(text || `Server returned ${res.status}`);
  }
  const text = await readStreamedText(
    res,
    (sofar) => {
      if (!signal?.aborted) audioStore.getState().setAiResponse(sofar);
    },
    signal,
  );
  if (signal?.aborted) throw abortError();
  return { text, ms: elapsed() };
}
