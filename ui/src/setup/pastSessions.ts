// The signed-in user's earlier sessions, from the backend's session list.
import { apiFetch } from '../api/client';
import { getValidAccessToken } from '../auth/credentials';
import { sessionStore } from '../stores/sessionStore';
import type { PastSession } from '../stores/types';

/** Fills `sessions` from GET "/api/sessions"; failures are logged and leave the list as it was. */
export async function loadPastSessions(): Promise<void> {
  try {
    if (!(await getValidAccessToken())) return;
    const res = await apiFetch('/api/sessions', { method: 'GET' });
    if (!res.ok) {
      console.error('[sessions] Failed to load past sessions:', res.status);
      return;
    }
    const body = (await res.json()) as { sessions?: PastSession[] };
    sessionStore.setState({ sessions: Array.isArray(body.sessions) ? body.sessions : [] });
  } catch (err) {
    console.error('[sessions] Failed to load past sessions:', err);
  }
}
