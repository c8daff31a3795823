import { History } from 'lucide-react';
import type { AuthUser } from '../auth/credentials';
import { useSessionStore } from '../stores/sessionStore';

interface Props {
  user: AuthUser | null;
  openLogin: () => Promise<void>;
}

/** Earlier sessions (a simple list for now). */
export function PastSessionsList({ user, openLogin }: Props) {
  const sessions = useSessionStore((s) => s.sessions);
  if (!user) {
    return (
      <div className="empty">
        <History size={22} aria-hidden="true" />
        <div className="empty-title">Sign in to view sessions</div>
        <div className="empty-sub">Your past interview sessions will appear here.</div>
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
        <div className="empty-sub">Complete your first interview session to see it here.</div>
      </div>
    );
  }
  return (
    <ul className="session-list">
      {sessions.map((s) => (
        <li key={s.id}>{s.company || 'Interview Session'}</li>
      ))}
    </ul>
  );
}
