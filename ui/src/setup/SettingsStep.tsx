import { Switch, TextArea } from '../components/widgets';
import { sessionStore } from '../stores/sessionStore';
import { useFields } from '../stores/storeTools';
import { uiStore } from '../stores/uiStore';
import { formatCooldown, useFreeCooldown } from './cooldown';
import { isStarting, startFromSetup, startWarning } from './sessionStart';
import { CreditsLink } from './shared';

function SessionNotice({ free, remaining, credits }: { free: boolean; remaining: number; credits: number }) {
  if (free) {
    return remaining > 0 ? (
      <div className="notice">
        <div className="notice-title">Free session available in {formatCooldown(remaining)}</div>
        <div>You must wait 15 minutes between free sessions.</div>
      </div>
    ) : (
      <div className="notice">
        <div className="notice-title">This is a 10 minute free session.</div>
        <div>You won't be able to create another free session for the next 15 minutes.</div>
      </div>
    );
  }
  return credits < 1 ? (
    <div className="notice notice-warn">
      <div className="notice-title">Not enough credits</div>
      <div>
        You need at least 1 credit to start a session. You have {credits} credits remaining. <CreditsLink text="Buy credits" />
      </div>
    </div>
  ) : (
    <div className="notice">
      <div className="notice-title">1 credit will be deducted every 30 minutes.</div>
      <div>You currently have {credits} credits remaining.</div>
    </div>
  );
}

export function SettingsStep() {
  const fields = useFields(
    sessionStore,
    'instructions',
    'autoGenerate',
    'saveTranscript',
    'sessionType',
    'credits',
    'sessionWarning',
    'startFailed',
    'startInProgress',
    'sessionStatus',
  );
  const { instructions, autoGenerate, saveTranscript, sessionType, credits } = fields;
  const { setInstructions, setAutoGenerate, setSaveTranscript } = sessionStore.getState();
  const { setStep } = uiStore.getState();
  const remaining = useFreeCooldown();
  const starting = isStarting(fields);
  const warning = startWarning(fields);
  const free = sessionType === 'free';
  const disabled = starting || (free ? remaining > 0 : credits < 1);

  return (
    <div className="step">
      <TextArea
        label="Extra Context/Instructions"
        info="Additional instructions for the AI to follow during the session."
        value={instructions}
        onChange={setInstructions}
        placeholder="e.g. use casual tone, focus on Python experience..."
        rows={3}
      />
      <Switch label="Auto Generate AI Response" badge={{ text: 'New', color: 'green' }} checked={autoGenerate} onChange={setAutoGenerate} />
      <Switch label="Save Transcript" checked={saveTranscript} onChange={setSaveTranscript} />
      <SessionNotice free={free} remaining={remaining} credits={credits} />
      {warning && <div className="field-error">{warning}</div>}
      <div className="step-actions">
        <button type="button" className="btn btn-light" disabled={starting} onClick={() => setStep('details')}>
          Back
        </button>
        <button type="button" className="btn btn-dark btn-fill" disabled={disabled} onClick={() => void startFromSetup()}>
          {starting ? 'Starting...' : free ? 'Create Free Session' : 'Create Session'}
        </button>
      </div>
    </div>
  );
}
