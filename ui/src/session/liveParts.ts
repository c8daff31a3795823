// The parts a live session is made of in the running page: the session lifecycle, the question
// detector, the answer generator and the screen analysis.
import { AnswerSlot } from '../answers/answerSlot';
import { ResponseGenerator, type AnswerOptions } from '../answers/ResponseGenerator';
import { ScreenAnalysis } from '../answers/ScreenAnalysis';
import { QuestionDetector } from '../detection/QuestionDetector';
import { endSession, queueTranscriptMessage } from '../lifecycle/sessionLifecycle';
import type { LiveParts } from './liveSession';

export const pageParts: LiveParts = {
  endSession: (reason) => endSession(reason),
  createDetector: (onQuestion) => new QuestionDetector({ onQuestion }),
  createAnswering: (stopMic) => {
    const slot = new AnswerSlot(queueTranscriptMessage);
    const generator = new ResponseGenerator({ slot });
    const generateResponse = (text?: string, options?: AnswerOptions) => generator.generateResponse(text, options);
    const screen = new ScreenAnalysis({ generateResponse, stopMic, slot });
    return {
      generateResponse,
      generateWithScreenContext: (text, options) => screen.generateWithScreenContext(text, options),
      captureAndAnalyzeScreen: () => screen.captureAndAnalyzeScreen(),
      clearScreenContext: () => screen.clearScreenContext(),
      hasScreenContext: () => screen.hasScreenContext,
      retract: (question) => slot.retract(question),
      dispose: () => slot.close(),
    };
  },
};
