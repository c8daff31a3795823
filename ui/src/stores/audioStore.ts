import { create } from 'zustand';
import type { DetectedQuestion, QAEntry, ScreenAnalyzeState } from './types';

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

export interface AudioState extends AudioFields {
  setSystemAudioActive: (v: boolean) => void;
  setMicActive: (v: boolean) => void;
  setAudioError: (v: string | null) => void;
  setTranscription: (v: string) => void;
  setCurrentQuestion: (v: string) => void;
  setAiResponse: (v: string) => void;
  setIsGenerating: (v: boolean) => void;
  setScreenAnalyzeState: (v: ScreenAnalyzeState) => void;
  setLastScreenshot: (v: string | null) => void;
  setScreenContext: (v: string | null) => void;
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

export const useAudioStore = create<AudioState>()((set, get) => {
  const show = (i: number) => {
    const entry = get().qaHistory[i];
    if (entry) set({ currentQAIndex: i, currentQuestion: entry.question, aiResponse: entry.answer });
  };

  return {
    ...initialAudioFields(),

    setSystemAudioActive: (isSystemAudioActive) => set({ isSystemAudioActive }),
    setMicActive: (isMicActive) => set({ isMicActive }),
    setAudioError: (audioError) => set({ audioError }),
    setTranscription: (transcription) => set({ transcription }),
    setCurrentQuestion: (currentQuestion) => set({ currentQuestion }),
    setAiResponse: (aiResponse) => set({ aiResponse }),
    setIsGenerating: (isGenerating) => set({ isGenerating }),
    setScreenAnalyzeState: (screenAnalyzeState) => set({ screenAnalyzeState }),
    setLastScreenshot: (lastScreenshot) => set({ lastScreenshot }),
    setScreenContext: (screenContext) => set({ screenContext }),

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

/** The store itself (getState, setState, subscribe); views use the hook form above. */
export const audioStore = useAudioStore;
