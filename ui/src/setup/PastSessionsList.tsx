import { History } from 'lucide-react';
import { useEffect } from 'react';
import { openLogin } from '../auth/AuthController';
import { settings } from '../config';
import { openWebPage } from '../shell/openUrl';
import { useAuthStore } from '../stores/authStore';
import { useSessionStore } from '../stores/sessionStore';
import type { PastSession } from '../stores/types';
import { loadPastSessions } from './pastSessions';

const dateFormat = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

/** The day of a date from the backend; "—" for one that cannot be read. */
function formatDay(when: string): string {
  const date = new Date(when);
  return Number.isNaN(date.getTime()) ? '—' : dateFormat.format(date);
}

function SessionRow({ session }: { session: PastSession }) {
  const when = session.ended_at || session.started_at;
  const minutes = Math.round((session.duration_seconds ?? 0) / 60);
  return (
    <li>
      <button type="button" className="session-row" onClick={() => void openWebPage(`${settings.webOrigin}/dashboard/sessions/${session.id}`)}>
        <span className="session-company">{session.company || 'Interview Session'}</span>
        <span className={`w-badge ${session.mode === 'full' ? 'w-badge-blue' : 'w-badge-green'}`}>{session.mode === 'full' ? 'Full' : 'Free'}</span>
        <span className="session-meta">
          {when && <span>{formatDay(when)}</span>}
          {minutes > 0 && <span>{minutes} min</span>}
          {session.ai_requests_count > 0 && <span>{session.ai_requests_count} AI</span>}
        </span>
      </button>
    </li>
  );
}

/** The signed-in user's earlier sessions, loaded from the backend whenever the tab opens. */
export function PastSessionsList() {
  const sessions = useSessionStore((s) => s.sessions);
  const userId = useAuthStore((s) => s.user?.id);
  useEffect(() => {
    if (userId) void loadPastSessions();
  }, [userId]);

  if (userId === undefined) {
    return (
      <div className="empty">
        <History size={22} aria-hidden="true" />
        <div className="empty-title">Sign in to view sessions</div>
        <div>Your past interview sessions will appear here.</div>
        <button type="button" className="btn btn-dark" onClick={() => void openLogin()}>
          Login
        </button>
      </div>
    );
  }
  if (sessions.length === 0) {
    return (
      <div className="empty">
        <History size={22} aria-hidden="true" />
        <div className="empty-title">No sessions yet</div>
        <div>Complete your first interview session to see it here.</div>
      </div>
    );
  }
  return (
    <ul className="session-list">
      {sessions.map((s) => (
        <SessionRow key={s.id} session={s} />
      ))}
    </ul>
  );
}
