import { createStore } from 'zustand';
import { setters, storeHook, type Setters } from './storeTools';
import type { DetectedQuestion, QAEntry, ScreenAnalyzeState } from './types';

/** The two captures, and the field that says whether each one is on. */
export const CAPTURE_FLAG = { mic: 'isMicActive', system: 'isSystemAudioActive' } as const;
export type CaptureSource = keyof typeof CAPTURE_FLAG;

interface AudioFields {
  isSystemAudioActive: boolean;
  isMicActive: boolean;
  audioError: string | null;
  transcription: string;
  currentQuestion: string;
  aiResponse: string;
  isGenerating: boolean;
  qaHistory: QAEntry[];
  currentQAIndex: number;
  detectedQuestions: DetectedQuestion[];
  screenAnalyzeState: ScreenAnalyzeState;
  lastScreenshot: string | null;
  screenContext: string | null;
  /** The answer being produced (or the last one that failed), not yet in the history. */
  liveAnswer: QAEntry | null;
  /** The answer panel follows the answer being produced (else it shows a history entry, or nothing). */
  followLive: boolean;
}

const SETTERS = {
  setSystemAudioActive: 'isSystemAudioActive',
  setMicActive: 'isMicActive',
  setAudioError: 'audioError',
  setTranscription: 'transcription',
  setCurrentQuestion: 'currentQuestion',
  setAiResponse: 'aiResponse',
  setIsGenerating: 'isGenerating',
  setScreenAnalyzeState: 'screenAnalyzeState',
  setLastScreenshot: 'lastScreenshot',
  setScreenContext: 'screenContext',
} as const;

export interface AudioState extends AudioFields, Setters<AudioFields, typeof SETTERS> {
  appendTranscription: (text: string) => void;
  clearTranscription: () => void;
  appendAiResponse: (text: string) => void;
  addQAToHistory: (entry: QAEntry) => void;
  /** A new answer is produced for `question`: the panel shows it from now on. */
  beginAnswer: (question: string) => void;
  /** The text of the answer being produced so far. */
  updateAnswer: (text: string) => void;
  /** The answer being produced is complete. */
  recordAnswer: (entry: QAEntry) => void;
  /** Takes a completed answer out of the history (its question was replaced). */
  removeAnswer: (entry: QAEntry) => void;
  /** "Clear": the panel shows nothing until the user navigates or a new answer begins. */
  clearShownAnswer: () => void;
  setCurrentQAIndex: (i: number) => void;
  navigateQA: (direction: 'prev' | 'next') => void;
  addDetectedQuestion: (text: string, id?: string) => void;
  removeDetectedQuestion: (id: string) => void;
  clearDetectedQuestions: () => void;
  resetAudioState: () => void;
}

export const initialAudioFields = (): AudioFields => ({
  isSystemAudioActive: false,
  isMicActive: false,
  audioError: null,
  transcription: '',
  currentQuestion: '',
  aiResponse: '',
  isGenerating: false,
  qaHistory: [],
  currentQAIndex: -1,
  detectedQuestions: [],
  screenAnalyzeState: 'idle',
  lastScreenshot: null,
  screenContext: null,
  liveAnswer: null,
  followLive: true,
});

/** Detected questions kept: the strip shows the newest two; a closed chip reveals an older one. */
export const DETECTED_QUESTIONS_KEPT = 20;

/**
 * The answer panel's place among the history entries, with the answer being produced after the
 * last of them (`currentQAIndex` is then the history's length).
 */
export function answerPosition(s: Pick<AudioFields, 'qaHistory' | 'currentQAIndex' | 'liveAnswer' | 'followLive'>): {
  index: number;
  last: number;
} {
  const last = s.liveAnswer ? s.qaHistory.length : s.qaHistory.length - 1;
  const index = s.liveAnswer && s.followLive ? s.qaHistory.length : s.currentQAIndex;
  return { index, last };
}

export const canNavigatePrev = (s: AudioFields): boolean => answerPosition(s).index > 0;
export const canNavigateNext = (s: AudioFields): boolean => {
  const { index, last } = answerPosition(s);
  return index < last;
};

export const audioStore = createStore<AudioState>()((set, get) => {
  /** Shows history entry `i`, or the answer being produced at the position after the last. */
  const show = (i: number) => {
    const { qaHistory, liveAnswer } = get();
    const entry = qaHistory[i];
    if (entry) set({ currentQAIndex: i, currentQuestion: entry.question, aiResponse: entry.answer, followLive: false });
    else if (liveAnswer && i === qaHistory.length)
      set({ currentQAIndex: i, currentQuestion: liveAnswer.question, aiResponse: liveAnswer.answer, followLive: true });
  };

  return {
    ...initialAudioFields(),

    ...setters(set, SETTERS),
    // The transcript grows for hours: it is only ever appended to, never trimmed or copied whole.
    appendTranscription: (text) => {
      if (!text.trim()) return;
      set((s) => ({ transcription: s.transcription ? `${s.transcription} ${text.trimEnd()}` : text.trim() }));
    },
    clearTranscription: () => set({ transcription: '' }),
    appendAiResponse: (text) => set((s) => ({ aiResponse: s.aiResponse + text })),

    addQAToHistory: (entry) =>
      set((s) => ({ qaHistory: [...s.qaHistory, entry], currentQAIndex: s.qaHistory.length })),

    beginAnswer: (question) =>
      set((s) => ({
        liveAnswer: { question, answer: '', time: '' },
        currentQAIndex: s.qaHistory.length,
        followLive: true,
        currentQuestion: question,
        aiResponse: '',
        isGenerating: true,
      })),
    updateAnswer: (text) =>
      set((s) =>
        s.liveAnswer ? { liveAnswer: { ...s.liveAnswer, answer: text }, ...(s.followLive ? { aiResponse: text } : {}) } : {},
      ),
    recordAnswer: (entry) =>
      set((s) => {
        const qaHistory = [...s.qaHistory, entry];
        if (!s.followLive) return { qaHistory, liveAnswer: null };
        return {
          qaHistory,
          liveAnswer: null,
          currentQAIndex: qaHistory.length - 1,
          currentQuestion: entry.question,
          aiResponse: entry.answer,
        };
      }),
    removeAnswer: (entry) => {
      const s = get();
      const at = s.qaHistory.lastIndexOf(entry);
      if (at < 0) return;
      const displayed = s.currentQAIndex === at && !(s.followLive && s.liveAnswer);
      const qaHistory = s.qaHistory.filter((_, i) => i !== at);
      const currentQAIndex = s.currentQAIndex >= at ? s.currentQAIndex - 1 : s.currentQAIndex;
      set({ qaHistory, currentQAIndex });
      if (!displayed) return;
      if (qaHistory[currentQAIndex]) show(currentQAIndex);
      else set({ currentQuestion: '', aiResponse: '' });
    },
    clearShownAnswer: () => set({ followLive: false, currentQuestion: '', aiResponse: '' }),

    setCurrentQAIndex: (i) => {
      if (i >= 0 && i < get().qaHistory.length) show(i);
    },

    navigateQA: (direction) => {
      const s = get();
      const { index, last } = answerPosition(s);
      const target = direction === 'prev' ? Math.max(0, index - 1) : Math.min(last, index + 1);
      if (target !== index && target >= 0) show(target);
    },

    addDetectedQuestion: (text, id) => {
      const now = Date.now();
      set((s) => ({
        detectedQuestions: [...s.detectedQuestions, { id: id ?? String(now), text, timestamp: now }].slice(
          -DETECTED_QUESTIONS_KEPT,
        ),
      }));
    },
    removeDetectedQuestion: (id) => set((s) => ({ detectedQuestions: s.detectedQuestions.filter((q) => q.id !== id) })),
    clearDetectedQuestions: () => set({ detectedQuestions: [] }),

    resetAudioState: () => set(initialAudioFields()),
  };
});

export const useAudioStore = storeHook(audioStore);
