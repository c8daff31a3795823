// The live assistance view: what the user sees during an interview.
import { useFields } from '../stores/storeTools';
import { uiStore } from '../stores/uiStore';
import { liveViewStore } from './liveSession';
import { ResizeHandles } from './ResizeHandles';
import { AnswerPanel, AudioTooltip, DetectedQuestionsStrip, EndSessionDialog, TranscriptBar } from './SessionPanels';
import { SessionMenu, SessionToolbar } from './SessionToolbar';

export function SessionView() {
  const { showMenu, showTranscript, showEndConfirm } = useFields(uiStore, 'showMenu', 'showTranscript', 'showEndConfirm');
  const { stoppedNotice, session } = useFields(liveViewStore, 'stoppedNotice', 'session');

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
