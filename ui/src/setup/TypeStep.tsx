import { Lock } from 'lucide-react';
import { useEffect, useState } from 'react';
import { openLogin } from '../auth/AuthController';
import { InfoTip } from '../components/widgets';
import { useAuthStore } from '../stores/authStore';
import { sessionStore } from '../stores/sessionStore';
import { useFields } from '../stores/storeTools';
import { uiStore } from '../stores/uiStore';
import { formatCooldown, useFreeCooldown } from './cooldown';
import { CreditsLink } from './shared';

export function TypeStep() {
  const signedOut = useAuthStore((s) => s.user === null);
  const { sessionType, credits } = useFields(sessionStore, 'sessionType', 'credits');
  const { setSessionType } = sessionStore.getState();
  const { setStep } = uiStore.getState();
  const remaining = useFreeCooldown();
  const [hoverFree, setHoverFree] = useState(false);
  const inCooldown = remaining > 0;
  const noCredits = credits <= 0;

  useEffect(() => {
    if (inCooldown && sessionStore.getState().sessionType === 'free') setSessionType('full');
  }, [inCooldown, setSessionType]);

  const choose = (kind: 'free' | 'full') => {
    if (kind === 'free' && (signedOut || inCooldown)) return;
    setSessionType(kind);
  };

  let line;
  if (signedOut) {
    line = (
      <>
        Please login to start a session{' '}
        <button type="button" className="link" onClick={() => void openLogin()}>
          Login
        </button>
      </>
    );
  } else if (inCooldown && noCredits) {
    line = (
      <>
        No credits remaining. <CreditsLink text="Buy or subscribe credits" />
      </>
    );
  } else if (inCooldown) {
    line = <>Wait for free session cooldown or start a full session.</>;
  } else if (noCredits) {
    line = (
      <>
        No credits remaining. <CreditsLink text="Buy or subscribe credits" /> Or start a free session.
      </>
    );
  }

  return (
    <div className="step">
      <div className="field-label">
        Select Session Type{' '}
        <InfoTip text="Free sessions last 10 minutes with a 15-min cooldown. Full sessions deduct 1 credit every 30 minutes." />
      </div>
      <div className="type-choices">
        <span className="choice-wrap" onMouseEnter={() => setHoverFree(true)} onMouseLeave={() => setHoverFree(false)}>
          <button
            type="button"
            disabled={signedOut || inCooldown}
            className={`choice${sessionType === 'free' ? ' is-chosen' : ''}`}
            onClick={() => choose('free')}
          >
            {inCooldown && <Lock size={13} aria-label="Locked" />}
            Free session
          </button>
          {inCooldown && hoverFree && (
            <span role="tooltip" className="choice-tip">
              Available in {formatCooldown(remaining)}
            </span>
          )}
        </span>
        <span className="choice-wrap">
          <button
            type="button"
            disabled={signedOut}
            className={`choice${sessionType === 'full' ? ' is-chosen' : ''}`}
            onClick={() => choose('full')}
          >
            Full session
          </button>
        </span>
      </div>
      {line && <p className="hint">{line}</p>}
      <div className="step-actions">
        <button type="button" className="btn btn-dark btn-fill" disabled={signedOut} onClick={() => setStep('details')}>
          Next
        </button>
      </div>
    </div>
  );
}
