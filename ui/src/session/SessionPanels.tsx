// The live view's notice, transcript bar, question chips, answer panel and end dialog.
import { useEffect, useState } from 'react';
import { clockTime } from '../clockTime';
import { audioStore, canNavigateNext, canNavigatePrev, useAudioStore } from '../stores/audioStore';
import { useFields } from '../stores/storeTools';
import { uiStore, useUiStore } from '../stores/uiStore';
import { useStore } from 'zustand';
import { ENDING_NOTICE, lastSentence, liveViewStore, type LiveSession } from './liveSession';

export const NOTICE_MS = 5_000;
export const CHIPS_SHOWN = 2;

export function AudioTooltip() {
  const { message, visible } = useUiStore((s) => s.audioTooltip);
  useEffect(() => {
    if (!visible) return;
    const timer = setTimeout(() => uiStore.getState().hideAudioTooltip(), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [visible, message]);
  if (!visible) return null;
  return (
    <div className="audio-tooltip" role="status">
      <span>{message}</span>
      <button type="button" className="tool-btn" title="Dismiss" onClick={() => uiStore.getState().hideAudioTooltip()}>
        X
      </button>
    </div>
  );
}

export function TranscriptBar({ session }: { session: LiveSession | null }) {
  // Only the shown sentence is selected: the bar redraws when it changes, not on every word.
  const sentence = useAudioStore((s) => (s.transcription ? lastSentence(s.transcription) : ''));
  const capturing = useAudioStore((s) => s.isMicActive || s.isSystemAudioActive);
  const text = sentence || (capturing ? 'Listening...' : 'Transcript will appear here');
  return (
    <div className="transcript-bar">
      {capturing && <span className="pulse-dot" data-testid="pulse-dot" />}
      <span className="transcript-text">{text}</span>
      <button type="button" className="tool-btn" title="Clear" onClick={() => audioStore.getState().clearTranscription()}>
        Clear
      </button>
      <button type="button" className="tool-btn" title="Generate AI Answer" onClick={() => session?.answerTranscript()}>
        Answer
      </button>
      <button type="button" className="tool-btn" title="Hide" onClick={() => uiStore.getState().setShowTranscript(false)}>
        Hide
      </button>
    </div>
  );
}

export function DetectedQuestionsStrip({ session }: { session: LiveSession | null }) {
  const questions = useAudioStore((s) => s.detectedQuestions);
  if (questions.length === 0) return null;
  return (
    <div className="chips">
      {questions.slice(-CHIPS_SHOWN).map((q) => (
        <div key={q.id} className="chip" data-testid="question-chip">
          <span className="chip-text">{q.text}</span>
          <button type="button" className="tool-btn" title="Accept" onClick={() => session?.acceptChip(q.id, q.text)}>
            Accept
          </button>
          <button type="button" className="tool-btn" title="Close" onClick={() => audioStore.getState().removeDetectedQuestion(q.id)}>
            X
          </button>
        </div>
      ))}
    </div>
  );
}

function BouncingDots() {
  return (
    <span className="dots" data-testid="answer-dots">
      <span style={{ animationDelay: '0ms' }} />
      <span style={{ animationDelay: '150ms' }} />
      <span style={{ animationDelay: '300ms' }} />
    </span>
  );
}

export function AnswerPanel() {
  const { currentQuestion: question, aiResponse: answer, isGenerating, followLive } = useFields(
    audioStore,
    'currentQuestion',
    'aiResponse',
    'isGenerating',
    'followLive',
  );
  const prev = useAudioStore(canNavigatePrev);
  const next = useAudioStore(canNavigateNext);
  const audio = audioStore.getState;
  // The dots belong to the answer being produced, not to a history entry shown meanwhile.
  const generating = isGenerating && followLive;
  const empty = !question && !answer && !generating;

  const clear = () => {
    audio().clearShownAnswer();
    uiStore.getState().setShowAnswerPanel(false);
  };

  return (
    <div className="answer-panel">
      <div className="answer-header">
        <button type="button" className="tool-btn" title="Previous Q&A" disabled={!prev} onClick={() => audio().navigateQA('prev')}>
          {'<'}
        </button>
        <button type="button" className="tool-btn" title="Next Q&A" disabled={!next} onClick={() => audio().navigateQA('next')}>
          {'>'}
        </button>
        <span className="header-spacer" />
        <button type="button" className="tool-btn" title="Clear current Q&A" onClick={clear}>
          Clear
        </button>
      </div>
      {empty ? (
        <div className="answer-empty">
          <div>Listening for questions...</div>
          <div className="answer-hint">Questions will be detected automatically</div>
        </div>
      ) : (
        <div className="answer-body">
          <div className="answer-label">Question</div>
          <div className="answer-question">{question || 'No question yet'}</div>
          <div className="answer-label">Answer</div>
          <div className="answer-text" data-testid="answer-text">
            {generating && !answer ? <BouncingDots /> : answer || 'No answer yet'}
          </div>
        </div>
      )}
      {question && (
        <div className="answer-footer">
          AI Answer · <FooterTime />
        </div>
      )}
    </div>
  );
}

function FooterTime() {
  const [now, setNow] = useState(() => clockTime());
  useEffect(() => {
    const timer = setInterval(() => setNow(clockTime()), 15_000);
    return () => clearInterval(timer);
  }, []);
  return <>{now}</>;
}

export function EndSessionDialog({ session }: { session: LiveSession | null }) {
  const ending = useStore(liveViewStore, (s) => s.ending);
  const cancel = () => {
    if (!ending) uiStore.getState().setShowEndConfirm(false);
  };
  return (
    <div className="dialog-backdrop" data-testid="end-backdrop" onClick={cancel}>
      <div className="dialog" role="dialog" aria-label="End Session" onClick={(e) => e.stopPropagation()}>
        <div className="dialog-head">
          <span className="dialog-title">End Session</span>
          <button type="button" className="tool-btn" aria-label="Close" disabled={ending} onClick={cancel}>
            X
          </button>
        </div>
        <p>
          {ending
            ? ENDING_NOTICE
            : 'Are you sure you want to end the session? No additional credits will be deducted if you end before the next 30-minute block.'}
        </p>
        <div className="dialog-actions">
          <button type="button" className="tool-btn" disabled={ending} onClick={cancel}>
            Cancel
          </button>
          <button type="button" className="tool-btn tool-btn-danger" disabled={ending} onClick={() => void session?.end()}>
            End Session
          </button>
        </div>
      </div>
    </div>
  );
}
