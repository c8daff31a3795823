// The session setup wizard: session type, job and résumé, then instructions and the start.
import { useUiStore } from '../stores/uiStore';
import { DetailsStep } from './DetailsStep';
import { SettingsStep } from './SettingsStep';
import { TypeStep } from './TypeStep';

export { TypeStep, DetailsStep, SettingsStep };

export function SetupWizard() {
  const step = useUiStore((s) => s.step);
  if (step === 'details') return <DetailsStep />;
  if (step === 'settings') return <SettingsStep />;
  return <TypeStep />;
}
