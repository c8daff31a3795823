import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { setSessionToken, setTokenProvider } from '../api/client';
import { useAuthState } from '../auth/authState';
import { onAuthInvalidated } from '../auth/credentials';
import { settings } from '../config';
import { initialAudioFields, useAudioStore } from '../stores/audioStore';
import { initialSessionFields, useSessionStore } from '../stores/sessionStore';
import { initialUiFields, useUiStore } from '../stores/uiStore';
import { useUpdateState } from '../update/UpdateController';

const defaultSettings = { ...settings };

beforeEach(() => {
  Object.assign(settings, defaultSettings);
  useSessionStore.setState(initialSessionFields());
  useAudioStore.setState(initialAudioFields());
  useUiStore.setState(initialUiFields());
  useAuthState.setState({ isAuthenticated: false, user: null });
  useUpdateState.setState({ flow: 'idle', offer: null, version: null, error: null, dismissed: false });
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
