// The session setup wizard. The steps here are simple stand-ins for the full forms.
import type { AuthUser } from '../auth/credentials';
import { useSessionStore } from '../stores/sessionStore';
import { useUiStore } from '../stores/uiStore';

interface WizardProps {
  user: AuthUser | null;
  openLogin: () => Promise<void>;
}

export function TypeStep({ user, openLogin }: WizardProps) {
  const { sessionType, setSessionType } = useSessionStore();
  const setStep = useUiStore((s) => s.setStep);
  const signedOut = !user;
  return (
    <div className="step">
      <div className="field-label">Select Session Type</div>
      <div className="type-choices">
        {(['free', 'full'] as const).map((kind) => (
          <button
            key={kind}
            type="button"
            disabled={signedOut}
            className={`choice${sessionType === kind ? ' is-chosen' : ''}`}
            onClick={() => setSessionType(kind)}
          >
            {kind === 'free' ? 'Free session' : 'Full session'}
          </button>
        ))}
      </div>
      {signedOut && (
        <p className="hint">
          Please login to start a session{' '}
          <button type="button" className="link" onClick={() => void openLogin()}>
            Login
          </button>
        </p>
      )}
      <div className="step-actions">
        <button type="button" className="btn btn-dark btn-fill" disabled={signedOut} onClick={() => setStep('details')}>
          Next
        </button>
      </div>
    </div>
  );
}

function DetailsStep() {
  const setStep = useUiStore((s) => s.setStep);
  return (
    <div className="step">
      <div className="field-label">Job details</div>
      <div className="step-actions">
        <button type="button" className="btn btn-light" onClick={() => setStep('type')}>
          Back
        </button>
        <button type="button" className="btn btn-dark btn-fill" onClick={() => setStep('settings')}>
          Next
        </button>
      </div>
    </div>
  );
}

function SettingsStep() {
  const setStep = useUiStore((s) => s.setStep);
  return (
    <div className="step">
      <div className="field-label">Session settings</div>
      <div className="step-actions">
        <button type="button" className="btn btn-light" onClick={() => setStep('details')}>
          Back
        </button>
      </div>
    </div>
  );
}

export function SetupWizard(props: WizardProps) {
  const step = useUiStore((s) => s.step);
  if (step === 'details') return <DetailsStep />;
  if (step === 'settings') return <SettingsStep />;
  return <TypeStep {...props} />;
}
