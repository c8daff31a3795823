// Keeps each account's résumé list and selection across restarts in the page's own storage (the
// web view keeps it under the user's data folder), under a key of the account's user id. The
// store shows the signed-in account's list only: at every change of account it gets that
// account's saved list (an empty one signed out).
import { accountId, authStore } from '../stores/authStore';
import { sessionStore } from '../stores/sessionStore';
import type { ResumeRecord } from '../stores/types';

/**
 * Where earlier versions kept one list for whoever was signed in. Whose résumés it holds cannot
 * be told, so it is deleted unread.
 */
export const SHARED_RESUME_STORAGE_KEY = 'talvora.resumes';

/** The storage key of one account's list. */
export function resumeStorageKey(userId: string): string {
  return `talvora.resumes:${userId}`;
}

interface Saved {
  resumes: ResumeRecord[];
  selectedId: string | null;
}

function isRecord(value: unknown): value is ResumeRecord {
  const r = value as ResumeRecord;
  return !!r && typeof r.id === 'string' && typeof r.name === 'string' && typeof r.content === 'string';
}

function read(storage: Storage, key: string): Saved | null {
  try {
    const raw = storage.getItem(key);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as Partial<Saved>;
    const resumes = Array.isArray(parsed.resumes) ? parsed.resumes.filter(isRecord) : [];
    return { resumes, selectedId: typeof parsed.selectedId === 'string' ? parsed.selectedId : null };
  } catch (err) {
    console.error('[resumes] Saved resumes unreadable:', err);
    return null;
  }
}

/** Puts the account's saved list in the store (an empty one for no account). */
function showResumesOf(userId: string | null, storage: Storage): void {
  const saved = userId ? read(storage, resumeStorageKey(userId)) : null;
  const resumes = saved?.resumes ?? [];
  sessionStore.setState({
    resumes,
    selectedResume: resumes.find((r) => r.id === saved?.selectedId) ?? null,
    resumesOwner: userId,
  });
}

/**
 * Shows the signed-in account's saved list, follows every change of account and saves every
 * change of the list under its account. Returns the unsubscribe.
 */
export function keepResumes(storage: Storage | null = globalThis.localStorage ?? null): () => void {
  if (!storage) return () => undefined;
  try {
    storage.removeItem(SHARED_RESUME_STORAGE_KEY);
  } catch (err) {
    console.error('[resumes] Could not remove the shared resume list:', err);
  }
  showResumesOf(accountId(authStore.getState().user), storage);
  const stopFollowing = authStore.subscribe((state, prev) => {
    const id = accountId(state.user);
    if (id !== accountId(prev.user)) showResumesOf(id, storage);
  });
  const stopSaving = sessionStore.subscribe((state, prev) => {
    if (state.resumes === prev.resumes && state.selectedResume === prev.selectedResume) return;
    // A list put in for another account (or for none) is no change to save.
    const owner = state.resumesOwner;
    if (!owner || owner !== prev.resumesOwner) return;
    const value: Saved = { resumes: state.resumes, selectedId: state.selectedResume?.id ?? null };
    try {
      storage.setItem(resumeStorageKey(owner), JSON.stringify(value));
    } catch (err) {
      console.error('[resumes] Could not save resumes:', err);
    }
  });
  return () => {
    stopFollowing();
    stopSaving();
  };
}
