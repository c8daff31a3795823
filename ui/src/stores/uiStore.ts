import { create } from 'zustand';
import type { Step, View } from './types';

export interface AudioTooltipState {
  message: string;
  visible: boolean;
}

interface UiFields {
  view: View;
  step: Step;
  isMinimized: boolean;
  showMenu: boolean;
  showEndConfirm: boolean;
  showChat: boolean;
  showTranscript: boolean;
  showAnswerPanel: boolean;
  sessionTimer: number;
  chatMessage: string;
  isUploading: boolean;
  audioTooltip: AudioTooltipState;
  screenPermission: string;
}

export interface UiState extends UiFields {
  setView: (v: View) => void;
  setStep: (v: Step) => void;
  setIsMinimized: (v: boolean) => void;
  setShowMenu: (v: boolean) => void;
  setShowEndConfirm: (v: boolean) => void;
  setShowChat: (v: boolean) => void;
  setShowTranscript: (v: boolean) => void;
  setShowAnswerPanel: (v: boolean) => void;
  setSessionTimer: (v: number) => void;
  setChatMessage: (v: string) => void;
  setIsUploading: (v: boolean) => void;
  setScreenPermission: (v: string) => void;
  toggleMinimized: () => void;
  toggleMenu: () => void;
  toggleEndConfirm: () => void;
  toggleChat: () => void;
  toggleTranscript: () => void;
  toggleAnswerPanel: () => void;
  incrementSessionTimer: () => void;
  resetSessionTimer: () => void;
  showAudioTooltip: (message: string) => void;
  hideAudioTooltip: () => void;
}

export const initialUiFields = (): UiFields => ({
  view: 'create',
  step: 'type',
  isMinimized: false,
  showMenu: false,
  showEndConfirm: false,
  showChat: false,
  showTranscript: true,
  showAnswerPanel: true,
  sessionTimer: 0,
  chatMessage: '',
  isUploading: false,
  audioTooltip: { message: '', visible: false },
  screenPermission: 'not-determined',
});

export const useUiStore = create<UiState>()((set) => ({
  ...initialUiFields(),

  setView: (view) => set({ view }),
  setStep: (step) => set({ step }),
  setIsMinimized: (isMinimized) => set({ isMinimized }),
  setShowMenu: (showMenu) => set({ showMenu }),
  setShowEndConfirm: (showEndConfirm) => set({ showEndConfirm }),
  setShowChat: (showChat) => set({ showChat }),
  setShowTranscript: (showTranscript) => set({ showTranscript }),
  setShowAnswerPanel: (showAnswerPanel) => set({ showAnswerPanel }),
  setSessionTimer: (sessionTimer) => set({ sessionTimer }),
  setChatMessage: (chatMessage) => set({ chatMessage }),
  setIsUploading: (isUploading) => set({ isUploading }),
  setScreenPermission: (screenPermission) => set({ screenPermission }),

  toggleMinimized: () => set((s) => ({ isMinimized: !s.isMinimized })),
  toggleMenu: () => set((s) => ({ showMenu: !s.showMenu })),
  toggleEndConfirm: () => set((s) => ({ showEndConfirm: !s.showEndConfirm })),
  toggleChat: () => set((s) => ({ showChat: !s.showChat })),
  toggleTranscript: () => set((s) => ({ showTranscript: !s.showTranscript })),
  toggleAnswerPanel: () => set((s) => ({ showAnswerPanel: !s.showAnswerPanel })),

  incrementSessionTimer: () => set((s) => ({ sessionTimer: s.sessionTimer + 1 })),
  resetSessionTimer: () => set({ sessionTimer: 0 }),
  showAudioTooltip: (message) => set({ audioTooltip: { message, visible: true } }),
  hideAudioTooltip: () => set({ audioTooltip: { message: '', visible: false } }),
}));

/** The store itself (getState, setState, subscribe); views use the hook form above. */
export const uiStore = useUiStore;
