import { createStore } from 'zustand';
import { setters, storeHook, togglers, type Setters, type Togglers } from './storeTools';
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

const SETTERS = {
  setView: 'view',
  setStep: 'step',
  setIsMinimized: 'isMinimized',
  setShowMenu: 'showMenu',
  setShowEndConfirm: 'showEndConfirm',
  setShowChat: 'showChat',
  setShowTranscript: 'showTranscript',
  setShowAnswerPanel: 'showAnswerPanel',
  setSessionTimer: 'sessionTimer',
  setChatMessage: 'chatMessage',
  setIsUploading: 'isUploading',
  setScreenPermission: 'screenPermission',
} as const;

const TOGGLERS = {
  toggleMinimized: 'isMinimized',
  toggleMenu: 'showMenu',
  toggleEndConfirm: 'showEndConfirm',
  toggleChat: 'showChat',
  toggleTranscript: 'showTranscript',
  toggleAnswerPanel: 'showAnswerPanel',
} as const;

export interface UiState extends UiFields, Setters<UiFields, typeof SETTERS>, Togglers<typeof TOGGLERS> {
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

export const uiStore = createStore<UiState>()((set) => ({
  ...initialUiFields(),
  ...setters(set, SETTERS),
  ...togglers(set, TOGGLERS),
  incrementSessionTimer: () => set((s) => ({ sessionTimer: s.sessionTimer + 1 })),
  resetSessionTimer: () => set({ sessionTimer: 0 }),
  showAudioTooltip: (message) => set({ audioTooltip: { message, visible: true } }),
  hideAudioTooltip: () => set({ audioTooltip: { message: '', visible: false } }),
}));

export const useUiStore = storeHook(uiStore);
