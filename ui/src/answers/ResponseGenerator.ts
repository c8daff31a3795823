// Suggested answers to interview questions, written by the backend from the question, the recent
// conversation and the user's preparation, shown while they stream. A newer question aborts the
// older request; an aborted answer leaves no history entry and no message.
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import type { QAEntry } from '../stores/types';
import { queueTranscriptMessage, type TranscriptMessage } from '../lifecycle/sessionLifecycle';
import { isAbort } from '../api/client';
import { failureText, recordAnswer, showPending, streamAnswer, withoutEmpty } from './streaming';

export const RECENT_TRANSCRIPT_CHARS = 500;

export interface HistoryItem {
  question: string;
  answer?: string;
}

/** The last five entries, oldest first: the last two with their answers, the others without. */
export function conversationHistory(history: readonly QAEntry[]): HistoryItem[] {
  const recent = history.slice(-5);
  return recent.map((e, i) => (i >= recent.length - 2 ? { question: e.question, answer: e.answer } : { question: e.question }));
}

export interface ResponseGeneratorOptions {
  /** Where the session's questions and answers go (default: the session lifecycle's queue). */
  queueTranscriptMessage?: (message: TranscriptMessage) => void;
}

export class ResponseGenerator {
  private controller: AbortController | null = null;
  private readonly queue: (message: TranscriptMessage) => void;

  constructor(options: ResponseGeneratorOptions = {}) {
    this.queue = options.queueTranscriptMessage ?? queueTranscriptMessage;
  }

  get isGenerating(): boolean {
    return audioStore.getState().isGenerating;
  }

  /** Answers `text`, else the current question, else the whole transcript. */
  async generateResponse(text?: string): Promise<void> {
    const audio = audioStore.getState();
    const question = text || audio.currentQuestion || audio.transcription;
    if (!question) return;

    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    showPending(question);

    const session = sessionStore.getState();
    const body = {
      transcription: question,
      conversation_history: conversationHistory(audio.qaHistory),
      ...withoutEmpty({
        company: session.company,
        resume_summary: session.selectedResume?.content,
        jd_summary: session.jobDesc,
        extra_instructions: session.instructions,
        tone_profile: session.toneProfile,
        recent_transcript: audio.transcription.slice(-RECENT_TRANSCRIPT_CHARS),
      }),
    };

    try {
      const answer = await streamAnswer(
        '/api/generate-response',
        body,
        {
          ttfb: (ms, status) => console.log(`[generateResponse] TTFB: ${ms}ms, status: ${status}`),
          failed: (status, errorBody) => console.error(`[generateResponse] Server error ${status}:`, errorBody),
        },
        controller.signal,
      );
      console.log(`[generateResponse] Complete in ${answer.ms}ms, ${answer.text.length} chars`);
      recordAnswer(question, answer.text);
      this.queue({ role: 'interviewer', content: question, question_detected: true });
      this.queue({ role: 'ai_response', content: answer.text });
    } catch (err) {
      if (controller.signal.aborted || isAbort(err)) return;
      console.error('[generateResponse] Error:', err);
      audioStore.getState().setAiResponse(failureText(err, 'Error generating response'));
    } finally {
      if (this.controller === controller) {
        this.controller = null;
        audioStore.getState().setIsGenerating(false);
      }
    }
  }

  /** Drops the pending answer without a trace (the live view is closing). */
  abort(): void {
    this.controller?.abort();
  }
}
