// The parts a live session is made of in the running page: the session lifecycle, the question
// detector, the answer generator and the screen analysis.
import { ResponseGenerator } from '../answers/ResponseGenerator';
import { ScreenAnalysis } from '../answers/ScreenAnalysis';
import { QuestionDetector } from '../detection/QuestionDetector';
import { endSession, queueTranscriptMessage, resetLifecycle } from '../lifecycle/sessionLifecycle';
import type { LiveParts } from './liveSession';

export const pageParts: LiveParts = {
  endSession: (reason) => endSession(reason),
  // Without telling the backend: its timers stop and what was queued is dropped.
  stopLifecycle: resetLifecycle,
  createDetector: (onQuestion) => new QuestionDetector({ onQuestion }),
  createAnswering: (stopMic) => {
    const generator = new ResponseGenerator({ queueTranscriptMessage });
    const screen = new ScreenAnalysis({ generateResponse: (text) => generator.generateResponse(text), stopMic });
    return {
      generateResponse: (text) => generator.generateResponse(text),
      generateWithScreenContext: (text) => screen.generateWithScreenContext(text),
      captureAndAnalyzeScreen: () => screen.captureAndAnalyzeScreen(),
      clearScreenContext: () => screen.clearScreenContext(),
      hasScreenContext: () => screen.hasScreenContext,
      dispose: () => generator.abort(),
    };
  },
};
