// Suggested answers to interview questions, written by the backend from the question, the recent
// conversation and the user's preparation, shown while they stream. A newer answer aborts the
// older one; an aborted answer leaves no history entry and no message.
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import type { QAEntry } from '../stores/types';
import { queueTranscriptMessage, type TranscriptMessage } from '../lifecycle/sessionLifecycle';
import { isAbort } from '../api/client';
import { textTail } from '../textTail';
import { AnswerSlot } from './answerSlot';
import { failureText, streamAnswer, withoutEmpty } from './streaming';

export const RECENT_TRANSCRIPT_CHARS = 500;
/** The most of the transcript asked as a question when there is no question. */
export const TRANSCRIPT_QUESTION_CHARS = 1_500;

/** The transcript's end, in whole sentences, as the question when nobody asked one. */
export function transcriptQuestion(transcript: string): string {
  return textTail(transcript.trim(), TRANSCRIPT_QUESTION_CHARS);
}

export interface HistoryItem {
  question: string;
  answer?: string;
}

/** The last five entries, oldest first: the last two with their answers, the others without. */
export function conversationHistory(history: readonly QAEntry[]): HistoryItem[] {
  const recent = history.slice(-5);
  return recent.map((e, i) => (i >= recent.length - 2 ? { question: e.question, answer: e.answer } : { question: e.question }));
}

/** The session messages of a question and its answer. */
function questionMessages(question: string, answer: string): TranscriptMessage[] {
  return [
    { role: 'interviewer', content: question, question_detected: true },
    { role: 'ai_response', content: answer },
  ];
}

export interface ResponseGeneratorOptions {
  /** Where the session's questions and answers go (default: the session lifecycle's queue). */
  queueTranscriptMessage?: (message: TranscriptMessage) => void;
  /** The live session's one answer slot (default: one of its own). */
  slot?: AnswerSlot;
}

export interface AnswerOptions {
  /** Until when the detector may still replace the question (ms since the epoch). */
  replaceableUntil?: number;
}

export class ResponseGenerator {
  readonly slot: AnswerSlot;

  constructor(options: ResponseGeneratorOptions = {}) {
    this.slot = options.slot ?? new AnswerSlot(options.queueTranscriptMessage ?? queueTranscriptMessage);
  }

  get isGenerating(): boolean {
    return audioStore.getState().isGenerating;
  }

  /** Answers `text`, else the current question, else the end of the transcript. */
  async generateResponse(text?: string, options: AnswerOptions = {}): Promise<void> {
    const audio = audioStore.getState();
    const question = text || audio.currentQuestion || transcriptQuestion(audio.transcription);
    if (!question) return;

    const ticket = this.slot.start(question, options.replaceableUntil, { entry: true, messages: questionMessages });
    this.slot.show(ticket);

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
        this.slot,
        ticket,
      );
      console.log(`[generateResponse] Complete in ${answer.ms}ms, ${answer.text.length} chars`);
      this.slot.record(ticket, question, answer.text, questionMessages(question, answer.text));
    } catch (err) {
      if (ticket.signal.aborted || isAbort(err)) return;
      console.error('[generateResponse] Error:', err);
      this.slot.fail(ticket, failureText(err, 'Error generating response'));
    } finally {
      this.slot.finish(ticket);
    }
  }

  /** Drops the pending answer without a trace (the live view is closing). */
  abort(): void {
    this.slot.close();
  }
}
