// The live assistance view: what the user sees during an interview.
import { useSessionStore } from '../stores/sessionStore';
import { useFields } from '../stores/storeTools';
import { uiStore } from '../stores/uiStore';
import { ENDING_NOTICE, liveViewStore, RECONNECTING_NOTICE } from './liveSession';
import { ResizeHandles } from './ResizeHandles';
import { AnswerPanel, AudioTooltip, DetectedQuestionsStrip, EndSessionDialog, TranscriptBar } from './SessionPanels';
import { SessionMenu, SessionToolbar } from './SessionToolbar';

export function SessionView() {
  const { showMenu, showTranscript, showEndConfirm } = useFields(uiStore, 'showMenu', 'showTranscript', 'showEndConfirm');
  const { stoppedNotice, session, ending } = useFields(liveViewStore, 'stoppedNotice', 'session', 'ending');
  const reconnecting = useSessionStore((s) => s.sessionStatus === 'reconnecting');
  const status = ending ? ENDING_NOTICE : reconnecting ? RECONNECTING_NOTICE : null;

  return (
    <div className="session-view">
      <SessionToolbar session={session} />
      {showMenu && <SessionMenu session={session} />}
      <AudioTooltip />
      {status && (
        <div className="session-status" role="status" data-testid="session-status">
          {status}
        </div>
      )}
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
