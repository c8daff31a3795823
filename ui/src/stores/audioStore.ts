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
});

export const audioStore = createStore<AudioState>()((set, get) => {
  const show = (i: number) => {
    const entry = get().qaHistory[i];
    if (entry) set({ currentQAIndex: i, currentQuestion: entry.question, aiResponse: entry.answer });
  };

  return {
    ...initialAudioFields(),

    ...setters(set, SETTERS),
    appendTranscription: (text) => set((s) => ({ transcription: `${s.transcription} ${text}`.trim() })),
    clearTranscription: () => set({ transcription: '' }),
    appendAiResponse: (text) => set((s) => ({ aiResponse: s.aiResponse + text })),

    addQAToHistory: (entry) =>
      set((s) => ({ qaHistory: [...s.qaHistory, entry], currentQAIndex: s.qaHistory.length })),

    setCurrentQAIndex: (i) => {
      if (i >= 0 && i < get().qaHistory.length) show(i);
    },

    navigateQA: (direction) => {
      const { currentQAIndex: index, qaHistory } = get();
      const target = direction === 'prev' ? Math.max(0, index - 1) : Math.min(qaHistory.length - 1, index + 1);
      if (target !== index && target >= 0 && target < qaHistory.length) show(target);
    },

    addDetectedQuestion: (text, id) => {
      const now = Date.now();
      set((s) => ({ detectedQuestions: [...s.detectedQuestions, { id: id ?? String(now), text, timestamp: now }] }));
    },
    removeDetectedQuestion: (id) => set((s) => ({ detectedQuestions: s.detectedQuestions.filter((q) => q.id !== id) })),
    clearDetectedQuestions: () => set({ detectedQuestions: [] }),

    resetAudioState: () => set(initialAudioFields()),
  };
});

export const useAudioStore = storeHook(audioStore);
