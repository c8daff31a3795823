import { createStore } from 'zustand';
import { apiFetch, apiPost, setSessionToken } from '../api/client';
import { authGeneration, getValidAccessToken } from '../auth/credentials';
import { settings } from '../config';
import { randomId } from '../randomId';
import { setters, storeHook, togglers, type Setters, type Togglers } from './storeTools';
import type { PastSession, ResumeRecord, SessionStatus, SessionType } from './types';

/** The running session's record with the backend. */
interface RuntimeSessionFields {
  appSessionId: string | null;
  sessionStatus: SessionStatus;
  deepgramTempKey: string | null;
  deepgramKeyExpiresAt: string | null;
  paidUntil: string | null;
  hardEndAt: string | null;
  sessionToken: string | null;
  toneProfile: unknown;
  sessionWarning: string | null;
  /** The last start from the setup failed (its text, if it came with one, is `sessionWarning`). */
  startFailed: boolean;
}

interface SessionFields extends RuntimeSessionFields {
  sessionType: SessionType;
  company: string;
  jobDesc: string;
  jobPostUrl: string;
  selectedResume: ResumeRecord | null;
  instructions: string;
  language: string;
  autoGenerate: boolean;
  saveTranscript: boolean;
  resumes: ResumeRecord[];
  /** The account whose résumés `resumes` holds (null: none signed in, or one without an id). */
  resumesOwner: string | null;
  sessions: PastSession[];
  credits: number;
  lastFreeSessionEnd: string | null;
  clientInstanceId: string;
  /** A start asked for in the setup is running, from the audio permission request on. */
  startInProgress: boolean;
}

const SETTERS = {
  setSessionType: 'sessionType',
  setCompany: 'company',
  setJobDesc: 'jobDesc',
  setJobPostUrl: 'jobPostUrl',
  setSelectedResume: 'selectedResume',
  setInstructions: 'instructions',
  setLanguage: 'language',
  setAutoGenerate: 'autoGenerate',
  setSaveTranscript: 'saveTranscript',
  setCredits: 'credits',
  setLastFreeSessionEnd: 'lastFreeSessionEnd',
  setAppSessionId: 'appSessionId',
  setSessionStatus: 'sessionStatus',
  setPaidUntil: 'paidUntil',
  setHardEndAt: 'hardEndAt',
  setSessionToken: 'sessionToken',
  setToneProfile: 'toneProfile',
  setSessionWarning: 'sessionWarning',
} as const;

const TOGGLERS = {
  toggleAutoGenerate: 'autoGenerate',
  toggleSaveTranscript: 'saveTranscript',
} as const;

export interface SessionState extends SessionFields, Setters<SessionFields, typeof SETTERS>, Togglers<typeof TOGGLERS> {
  setDeepgramTempKey: (key: string | null, expiresAt: string | null) => void;
  deductCredits: (n: number) => number;
  recordFreeSessionEnd: () => void;
  loadData: () => Promise<void>;
  saveResumeToStore: (record: ResumeRecord) => Promise<void>;
  /** Takes the résumé off the list at once; resolves once the server was told. */
  deleteResumeFromStore: (id: string) => Promise<void>;
  resetSessionSetup: () => void;
  resetRuntimeSession: () => void;
}

/** The record while no session runs. */
const idleRuntimeSession = (): RuntimeSessionFields => ({
  appSessionId: null,
  sessionStatus: 'idle',
  deepgramTempKey: null,
  deepgramKeyExpiresAt: null,
  paidUntil: null,
  hardEndAt: null,
  sessionToken: null,
  toneProfile: null,
  sessionWarning: null,
  startFailed: false,
});

export const initialSessionFields = (): SessionFields => ({
  sessionType: 'full',
  company: '',
  jobDesc: '',
  jobPostUrl: '',
  selectedResume: null,
  instructions: '',
  language: 'en',
  autoGenerate: true,
  saveTranscript: true,
  resumes: [],
  resumesOwner: null,
  sessions: [],
  credits: 0,
  lastFreeSessionEnd: null,
  clientInstanceId: randomId(),
  startInProgress: false,
  ...idleRuntimeSession(),
});

export const sessionStore = createStore<SessionState>()((set, get) => ({
  ...initialSessionFields(),
  ...setters(set, SETTERS),
  ...togglers(set, TOGGLERS),
  setDeepgramTempKey: (deepgramTempKey, deepgramKeyExpiresAt) => set({ deepgramTempKey, deepgramKeyExpiresAt }),

  deductCredits: (n) => {
    const credits = Math.max(0, get().credits - n);
    set({ credits });
    return credits;
  },

  recordFreeSessionEnd: () => set({ lastFreeSessionEnd: new Date().toISOString() }),

  loadData: async () => {
    // Figures that arrive after a sign-out or an account switch belong to nobody signed in.
    const started = authGeneration();
    try {
      const token = await getValidAccessToken();
      console.log('[loadData] token:', token ? 'present' : 'absent');
      if (!token) return;
      const res = await apiFetch('/api/credits', { method: 'GET' });
      console.log('[loadData] /api/credits status:', res.status);
      if (res.ok) {
        const data = (await res.json()) as { balance?: number | null; last_free_session_end?: string | null };
        console.log('[loadData] credits data:', data);
        if (authGeneration() !== started) return;
        set({ credits: data.balance ?? 0, lastFreeSessionEnd: data.last_free_session_end ?? null });
      } else {
        const text = await res.text();
        console.error('[loadData] /api/credits failed:', res.status, text);
      }
      console.log(
        '[loadData] supabaseUrl:',
        settings.supabaseUrl ? 'set' : 'MISSING',
        'anonKey:',
        settings.anonKey ? 'set' : 'MISSING',
      );
    } catch (err) {
      console.error('[sessionStore] loadData failed:', err);
    }
  },

  saveResumeToStore: async (record) => {
    set((s) => ({
      resumes: [...s.resumes, record],
      selectedResume: s.selectedResume ?? record,
    }));
    try {
      // resume_id names the copy for a later deletion.
      await apiPost('/api/parse-resume', { content: record.content, file_name: record.name, resume_id: record.id });
    } catch (err) {
      console.error('[sessionStore] Failed to persist resume to server:', err);
    }
  },

  deleteResumeFromStore: async (id) => {
    // List and selection change at once (a deleted selection passes to the first remaining
    // résumé); the server is told afterwards, and its answer changes neither.
    set((s) => {
      const resumes = s.resumes.filter((r) => r.id !== id);
      return { resumes, selectedResume: s.selectedResume?.id === id ? (resumes[0] ?? null) : s.selectedResume };
    });
    try {
      // The server's copy goes with it (the request carries a freshly valid access token).
      const res = await apiPost('/api/delete-resume', { resume_id: id });
      if (!res.ok) console.error('[sessionStore] Failed to delete resume from server:', res.status);
    } catch (err) {
      console.error('[sessionStore] Failed to delete resume from server:', err);
    }
  },

  resetSessionSetup: () => set({ company: '', jobDesc: '', jobPostUrl: '', instructions: '' }),

  resetRuntimeSession: () => {
    setSessionToken(null);
    set(idleRuntimeSession());
  },
}));

export const useSessionStore = storeHook(sessionStore);
