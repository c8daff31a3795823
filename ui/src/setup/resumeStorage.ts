// Keeps the résumé list and the selection across restarts in the page's own storage (the web
// view keeps it under the user's data folder).
import { sessionStore } from '../stores/sessionStore';
import type { ResumeRecord } from '../stores/types';

export const RESUME_STORAGE_KEY = 'talvora.resumes';

interface Saved {
  resumes: ResumeRecord[];
  selectedId: string | null;
}

function isRecord(value: unknown): value is ResumeRecord {
  const r = value as ResumeRecord;
  return !!r && typeof r.id === 'string' && typeof r.name === 'string' && typeof r.content === 'string';
}

function read(storage: Storage): Saved | null {
  try {
    const raw = storage.getItem(RESUME_STORAGE_KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as Partial<Saved>;
    const resumes = Array.isArray(parsed.resumes) ? parsed.resumes.filter(isRecord) : [];
    return { resumes, selectedId: typeof parsed.selectedId === 'string' ? parsed.selectedId : null };
  } catch (err) {
    console.error('[resumes] Saved resumes unreadable:', err);
    return null;
  }
}

/** Restores the saved list into the store and saves every later change. Returns the unsubscribe. */
export function keepResumes(storage: Storage | null = globalThis.localStorage ?? null): () => void {
  if (!storage) return () => undefined;
  const saved = read(storage);
  if (saved && saved.resumes.length > 0) {
    sessionStore.setState({
      resumes: saved.resumes,
      selectedResume: saved.resumes.find((r) => r.id === saved.selectedId) ?? null,
    });
  }
  return sessionStore.subscribe((state, prev) => {
    if (state.resumes === prev.resumes && state.selectedResume === prev.selectedResume) return;
    const value: Saved = { resumes: state.resumes, selectedId: state.selectedResume?.id ?? null };
    try {
      storage.setItem(RESUME_STORAGE_KEY, JSON.stringify(value));
    } catch (err) {
      console.error('[resumes] Could not save resumes:', err);
    }
  });
}
