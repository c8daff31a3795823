import { create } from 'zustand';
import { apiFetch, apiPost, setSessionToken } from '../api/client';
import { authGeneration, getValidAccessToken } from '../auth/credentials';
import { settings } from '../config';
import type { PastSession, ResumeRecord, SessionStatus, SessionType } from './types';

export function makeClientInstanceId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

interface SessionFields {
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
  sessions: PastSession[];
  credits: number;
  lastFreeSessionEnd: string | null;
  appSessionId: string | null;
  clientInstanceId: string;
  sessionStatus: SessionStatus;
  deepgramTempKey: string | null;
  deepgramKeyExpiresAt: string | null;
  paidUntil: string | null;
  hardEndAt: string | null;
  sessionToken: string | null;
  toneProfile: unknown;
  sessionWarning: string | null;
}

export interface SessionState extends SessionFields {
  setSessionType: (v: SessionType) => void;
  setCompany: (v: string) => void;
  setJobDesc: (v: string) => void;
  setJobPostUrl: (v: string) => void;
  setSelectedResume: (v: ResumeRecord | null) => void;
  setInstructions: (v: string) => void;
  setLanguage: (v: string) => void;
  setAutoGenerate: (v: boolean) => void;
  setSaveTranscript: (v: boolean) => void;
  setCredits: (v: number) => void;
  setLastFreeSessionEnd: (v: string | null) => void;
  setAppSessionId: (v: string | null) => void;
  setSessionStatus: (v: SessionStatus) => void;
  setPaidUntil: (v: string | null) => void;
  setHardEndAt: (v: string | null) => void;
  setSessionToken: (v: string | null) => void;
  setToneProfile: (v: unknown) => void;
  setSessionWarning: (v: string | null) => void;
  toggleAutoGenerate: () => void;
  toggleSaveTranscript: () => void;
  setDeepgramTempKey: (key: string | null, expiresAt: string | null) => void;
  deductCredits: (n: number) => number;
  recordFreeSessionEnd: () => void;
  loadData: () => Promise<void>;
  saveResumeToStore: (record: ResumeRecord) => Promise<void>;
  deleteResumeFromStore: (id: string) => Promise<void>;
  resetSessionSetup: () => void;
  resetRuntimeSession: () => void;
}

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
  sessions: [],
  credits: 0,
  lastFreeSessionEnd: null,
  appSessionId: null,
  clientInstanceId: makeClientInstanceId(),
  sessionStatus: 'idle',
  deepgramTempKey: null,
  deepgramKeyExpiresAt: null,
  paidUntil: null,
  hardEndAt: null,
  sessionToken: null,
  toneProfile: null,
  sessionWarning: null,
});

export const useSessionStore = create<SessionState>()((set, get) => ({
  ...initialSessionFields(),

  setSessionType: (sessionType) => set({ sessionType }),
  setCompany: (company) => set({ company }),
  setJobDesc: (jobDesc) => set({ jobDesc }),
  setJobPostUrl: (jobPostUrl) => set({ jobPostUrl }),
  setSelectedResume: (selectedResume) => set({ selectedResume }),
  setInstructions: (instructions) => set({ instructions }),
  setLanguage: (language) => set({ language }),
  setAutoGenerate: (autoGenerate) => set({ autoGenerate }),
  setSaveTranscript: (saveTranscript) => set({ saveTranscript }),
  setCredits: (credits) => set({ credits }),
  setLastFreeSessionEnd: (lastFreeSessionEnd) => set({ lastFreeSessionEnd }),
  setAppSessionId: (appSessionId) => set({ appSessionId }),
  setSessionStatus: (sessionStatus) => set({ sessionStatus }),
  setPaidUntil: (paidUntil) => set({ paidUntil }),
  setHardEndAt: (hardEndAt) => set({ hardEndAt }),
  setSessionToken: (sessionToken) => set({ sessionToken }),
  setToneProfile: (toneProfile) => set({ toneProfile }),
  setSessionWarning: (sessionWarning) => set({ sessionWarning }),
  toggleAutoGenerate: () => set((s) => ({ autoGenerate: !s.autoGenerate })),
  toggleSaveTranscript: () => set((s) => ({ saveTranscript: !s.saveTranscript })),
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
    set((s) => ({
      resumes: s.resumes.filter((r) => r.id !== id),
      selectedResume: s.selectedResume?.id === id ? null : s.selectedResume,
    }));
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
    set({
      appSessionId: null,
      deepgramTempKey: null,
      deepgramKeyExpiresAt: null,
      paidUntil: null,
      hardEndAt: null,
      sessionToken: null,
      toneProfile: null,
      sessionWarning: null,
      sessionStatus: 'idle',
    });
  },
}));

/** The store itself (getState, setState, subscribe); views use the hook form above. */
export const sessionStore = useSessionStore;
