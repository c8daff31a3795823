import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { setSessionToken, setTokenProvider } from '../api/client';
import { onAuthInvalidated } from '../auth/credentials';
import { settings } from '../config';
import { audioStore, initialAudioFields } from '../stores/audioStore';
import { authStore, initialAuthFields } from '../stores/authStore';
import { initialSessionFields, sessionStore } from '../stores/sessionStore';
import { initialUiFields, uiStore } from '../stores/uiStore';
import { initialUpdateFields, updateStore } from '../stores/updateStore';

const defaultSettings = { ...settings };

beforeEach(() => {
  Object.assign(settings, defaultSettings);
  sessionStore.setState(initialSessionFields());
  audioStore.setState(initialAudioFields());
  uiStore.setState(initialUiFields());
  authStore.setState(initialAuthFields());
  updateStore.setState(initialUpdateFields());
  setSessionToken(null);
  setTokenProvider(null);
  onAuthInvalidated(null);
  delete window.__TALVORA__;
  document.body.style.zoom = '';
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});
