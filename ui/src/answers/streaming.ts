// What answers and screen analyses share: the request whose body streams back as plain text and
// the display that follows it chunk by chunk.
import { abortError, apiPost, readStreamedText } from '../api/client';
import { errorText } from '../bridge';
import { clockTime } from '../clockTime';
import { audioStore } from '../stores/audioStore';

/** Shows `question` in the answer panel with an empty answer while one is produced. */
export function showPending(question: string): void {
  const audio = audioStore.getState();
  audio.setCurrentQuestion(question);
  audio.setAiResponse('');
  audio.setIsGenerating(true);
}

/** Adds a completed answer to the session's questions and answers, stamped with the time. */
export function recordAnswer(question: string, answer: string): void {
  audioStore.getState().addQAToHistory({ question, answer, time: clockTime() });
}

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
 * Posts `body` to `path` and shows the answer in `aiResponse` as it streams. A failure status's
 * body goes to `logs.failed` before it becomes the error's message ("Server returned {status}"
 * when the body is empty). An abort rejects with an AbortError and leaves the display alone.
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
  const text = await readStreamedText(
    res,
    (sofar) => {
      if (!signal?.aborted) audioStore.getState().setAiResponse(sofar);
    },
    signal,
    logs.failed,
  );
  if (signal?.aborted) throw abortError();
  return { text, ms: elapsed() };
}
