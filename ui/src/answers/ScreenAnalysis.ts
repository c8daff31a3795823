// Screenshots of the user's screen analysed by the backend, and follow-up answers that use the
// analysis as context. Analyses build on each other (the previous one goes along) until the
// context is cleared. Both take the session's one answer slot like any answer; neither is queued
// as a session message.
import { invoke } from '../bridge';
import { isAbort } from '../api/client';
import { forceTransparentBackground } from '../shell/transparency';
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import type { ScreenAnalyzeState } from '../stores/types';
import type { AnswerSlot } from './answerSlot';
import type { AnswerOptions } from './ResponseGenerator';
import { failureText, streamAnswer, withoutEmpty } from './streaming';

export const SCREEN_ANALYSIS_QUESTION = '📸 Screen Analysis';

export interface ScreenAnalysisOptions {
  /** Answers questions while there is no screen context. */
  generateResponse: (text?: string, options?: AnswerOptions) => unknown;
  /** Switches the microphone off before the capture. */
  stopMic: () => unknown;
  /** The live session's one answer slot. */
  slot: AnswerSlot;
  /** The screenshot as base64 text; empty or null means failure. */
  captureScreen?: () => Promise<string | null | undefined>;
}

export class ScreenAnalysis {
  private readonly captureScreen: () => Promise<string | null | undefined>;
  private readonly slot: AnswerSlot;

  constructor(private readonly options: ScreenAnalysisOptions) {
    this.captureScreen = options.captureScreen ?? (() => invoke<string | null>('capture_screen'));
    this.slot = options.slot;
  }

  get screenAnalyzeState(): ScreenAnalyzeState {
    return audioStore.getState().screenAnalyzeState;
  }

  get hasScreenContext(): boolean {
    return this.screenAnalyzeState === 'active';
  }

  async captureAndAnalyzeScreen(): Promise<void> {
    const ticket = this.slot.start(SCREEN_ANALYSIS_QUESTION);
    const audio = audioStore.getState();
    audio.setScreenAnalyzeState('capturing');
    audio.clearTranscription();
    try {
      await this.options.stopMic();
    } catch (err) {
      console.error('[screen] stopMic error (non-fatal):', err);
    }

    try {
      const screenshot = await this.captureScreen();
      if (!this.slot.owns(ticket)) throw new DOMException('superseded', 'AbortError');
      if (!screenshot) {
        audio.setScreenAnalyzeState('error');
        return;
      }
      audio.setLastScreenshot(screenshot);
      forceTransparentBackground();
      this.slot.show(ticket, 'Analyzing screen...');

      const { instructions, jobDesc, selectedResume } = sessionStore.getState();
      const body = {
        screenshot,
        ...withoutEmpty({
          previousContext: audioStore.getState().screenContext,
          resumeContent: selectedResume?.content,
          jobDescription: jobDesc,
          instructions,
        }),
      };
      const analysis = await streamAnswer(
        '/api/analyze-screen',
        body,
        { ttfb: () => undefined, failed: (status, text) => console.error('[screen] Analysis failed:', status, text) },
        this.slot,
        ticket,
      );
      const store = audioStore.getState();
      store.setScreenContext(analysis.text);
      this.slot.record(ticket, SCREEN_ANALYSIS_QUESTION, analysis.text);
      store.setScreenAnalyzeState('active');
    } catch (err) {
      if (ticket.signal.aborted || isAbort(err)) {
        // Given up for a newer answer, which keeps the context from before if there is one;
        // after the end of the session nothing is written.
        const store = audioStore.getState();
        if (!this.slot.isClosed) store.setScreenAnalyzeState(store.screenContext ? 'active' : 'idle');
        return;
      }
      console.error('[screen] Capture/analysis error:', err);
      this.slot.fail(ticket, failureText(err, 'Error analyzing screen'));
      audioStore.getState().setScreenAnalyzeState('error');
    } finally {
      this.slot.finish(ticket);
      forceTransparentBackground();
    }
  }

  /** Answers `text` with the stored analysis as context; without one, as a plain question. */
  async generateWithScreenContext(text: string, options: AnswerOptions = {}): Promise<void> {
    const screenContext = audioStore.getState().screenContext;
    if (!screenContext) {
      await this.options.generateResponse(text, options);
      return;
    }
    const ticket = this.slot.start(text, options.replaceableUntil, { entry: true, messages: () => [] });
    this.slot.show(ticket);
    try {
      const answer = await streamAnswer(
        '/api/generate-response',
        { transcription: text, conversation_history: [], screen_context: screenContext },
        {
          ttfb: (ms) => console.log(`[screenFollowUp] TTFB: ${ms}ms`),
          failed: (status, errorBody) => console.error('[screenFollowUp] Server error:', status, errorBody),
        },
        this.slot,
        ticket,
      );
      console.log(`[screenFollowUp] Complete in ${answer.ms}ms, ${answer.text.length} chars`);
      this.slot.record(ticket, text, answer.text);
    } catch (err) {
      if (ticket.signal.aborted || isAbort(err)) return;
      console.error('[screen] Follow-up error:', err);
      this.slot.fail(ticket, failureText(err, 'Error generating response'));
    } finally {
      this.slot.finish(ticket);
      forceTransparentBackground();
    }
  }

  clearScreenContext(): void {
    const audio = audioStore.getState();
    audio.setScreenContext(null);
    audio.setLastScreenshot(null);
    audio.setScreenAnalyzeState('idle');
    forceTransparentBackground();
  }
}
