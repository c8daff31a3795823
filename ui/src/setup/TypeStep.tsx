import { Lock } from 'lucide-react';
import { useEffect, useState } from 'react';
import { InfoTip } from '../components/widgets';
import { useSessionStore } from '../stores/sessionStore';
import { useUiStore } from '../stores/uiStore';
import { formatCooldown, useFreeCooldown } from './cooldown';
import { CreditsLink, type WizardProps } from './shared';

export function TypeStep({ user, openLogin }: WizardProps) {
  const sessionType = useSessionStore((s) => s.sessionType);
  const setSessionType = useSessionStore((s) => s.setSessionType);
  const credits = useSessionStore((s) => s.credits);
  const setStep = useUiStore((s) => s.setStep);
  const remaining = useFreeCooldown();
  const [hoverFree, setHoverFree] = useState(false);
  const signedOut = !user;
  const inCooldown = remaining > 0;
  const noCredits = credits <= 0;

  useEffect(() => {
    if (inCooldown && useSessionStore.getState().sessionType === 'free') setSessionType('full');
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
