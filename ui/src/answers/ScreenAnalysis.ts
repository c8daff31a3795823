// Screenshots of the user's screen analysed by the backend, and follow-up answers that use the
// analysis as context. Analyses build on each other (the previous one goes along) until the
// context is cleared. Neither is ever aborted, and neither is queued as a session message.
import { invoke } from '../bridge';
import { forceTransparentBackground } from '../shell/transparency';
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import type { ScreenAnalyzeState } from '../stores/types';
import { failureText, recordAnswer, showPending, streamAnswer, withoutEmpty } from './streaming';

export const SCREEN_ANALYSIS_QUESTION = '📸 Screen Analysis';

export interface ScreenAnalysisOptions {
  /** Answers questions while there is no screen context. */
  generateResponse: (text?: string) => unknown;
  /** Switches the microphone off before the capture. */
  stopMic: () => unknown;
  /** The screenshot as base64 text; empty or null means failure. */
  captureScreen?: () => Promise<string | null | undefined>;
}

export class ScreenAnalysis {
  private readonly captureScreen: () => Promise<string | null | undefined>;

  constructor(private readonly options: ScreenAnalysisOptions) {
    this.captureScreen = options.captureScreen ?? (() => invoke<string | null>('capture_screen'));
  }

  get screenAnalyzeState(): ScreenAnalyzeState {
    return audioStore.getState().screenAnalyzeState;
  }

  get hasScreenContext(): boolean {
    return this.screenAnalyzeState === 'active';
  }

  async captureAndAnalyzeScreen(): Promise<void> {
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
      if (!screenshot) {
        audio.setScreenAnalyzeState('error');
        return;
      }
      audio.setLastScreenshot(screenshot);
      forceTransparentBackground();
      showPending('Analyzing screen...');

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
      const analysis = await streamAnswer('/api/analyze-screen', body, {
        ttfb: () => undefined,
        failed: (status, text) => console.error('[screen] Analysis failed:', status, text),
      });
      const store = audioStore.getState();
      store.setScreenContext(analysis.text);
      recordAnswer(SCREEN_ANALYSIS_QUESTION, analysis.text);
      store.setScreenAnalyzeState('active');
    } catch (err) {
      console.error('[screen] Capture/analysis error:', err);
      audioStore.getState().setAiResponse(failureText(err, 'Error analyzing screen'));
      audioStore.getState().setScreenAnalyzeState('error');
    } finally {
      audioStore.getState().setIsGenerating(false);
      forceTransparentBackground();
    }
  }

  /** Answers `text` with the stored analysis as context; without one, as a plain question. */
  async generateWithScreenContext(text: string): Promise<void> {
    const screenContext = audioStore.getState().screenContext;
    if (!screenContext) {
      await this.options.generateResponse(text);
      return;
    }
    showPending(text);
    try {
      const answer = await streamAnswer(
        '/api/generate-response',
        { transcription: text, conversation_history: [], screen_context: screenContext },
        {
          ttfb: (ms) => console.log(`[screenFollowUp] TTFB: ${ms}ms`),
          failed: (status, errorBody) => console.error('[screenFollowUp] Server error:', status, errorBody),
        },
      );
      console.log(`[screenFollowUp] Complete in ${answer.ms}ms, ${answer.text.length} chars`);
      recordAnswer(text, answer.text);
    } catch (err) {
      console.error('[screen] Follow-up error:', err);
      audioStore.getState().setAiResponse(failureText(err, 'Error generating response'));
    } finally {
      audioStore.getState().setIsGenerating(false);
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
