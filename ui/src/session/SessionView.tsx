// The live assistance view: what the user sees during an interview.
import { useUiStore } from '../stores/uiStore';
import { useLiveViewState } from './liveSession';
import { ResizeHandles } from './ResizeHandles';
import { AnswerPanel, AudioTooltip, DetectedQuestionsStrip, EndSessionDialog, TranscriptBar } from './SessionPanels';
import { SessionMenu, SessionToolbar } from './SessionToolbar';

export function SessionView() {
  const showMenu = useUiStore((s) => s.showMenu);
  const showTranscript = useUiStore((s) => s.showTranscript);
  const showEndConfirm = useUiStore((s) => s.showEndConfirm);
  const stoppedNotice = useLiveViewState((s) => s.stoppedNotice);
  const session = useLiveViewState((s) => s.session);

  return (
    <div className="session-view">
      <SessionToolbar session={session} />
      {showMenu && <SessionMenu session={session} />}
      <AudioTooltip />
      {stoppedNotice && (
        <div className="session-stopped" role="alert">
          {stoppedNotice}
        </div>
      )}
      {showTranscript && <TranscriptBar session={session} />}
      <DetectedQuestionsStrip session={session} />
      <AnswerPanel />
      {showEndConfirm && <EndSessionDialog session={session} />}
      <ResizeHandles />
    </div>
  );
}
