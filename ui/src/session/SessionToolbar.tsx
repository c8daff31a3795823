// The live view's toolbar, its chat row and its menu.
import { useEffect, useRef } from 'react';
import { settings } from '../config';
import { startWindowDrag } from '../shell/drag';
import { MenuItem, ZoomRow } from '../components/MenuParts';
import { audioStore } from '../stores/audioStore';
import { useFields } from '../stores/storeTools';
import { uiStore, useUiStore } from '../stores/uiStore';
import type { LiveSession } from './liveSession';
import { formatTimer } from './sessionClock';

const BARS = [
  { low: '60%', high: '100%', delay: '0s' },
  { low: '90%', high: '40%', delay: '0.15s' },
  { low: '40%', high: '80%', delay: '0.08s' },
  { low: '50%', high: '95%', delay: '0.22s' },
];

export function ListeningIndicator({ on }: { on: boolean }) {
  if (!on) return <span className="listening-off">▶</span>;
  return (
    <span className="listening-bars" data-testid="listening-bars">
      {BARS.map((b, i) => (
        <span
          key={i}
          className="listening-bar"
          style={{ '--low': b.low, '--high': b.high, animationDelay: b.delay } as React.CSSProperties}
        />
      ))}
    </span>
  );
}

function ToolButton({
  label,
  title,
  on = false,
  danger = false,
  disabled = false,
  onClick,
}: {
  label: string;
  title?: string;
  on?: boolean;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-pressed={on}
      disabled={disabled}
      className={`tool-btn${on ? ' tool-btn-on' : ''}${danger ? ' tool-btn-danger' : ''}`}
      onClick={onClick}
    >
      {label}
    </button>
  );
}

function ChatRow({ session }: { session: LiveSession | null }) {
  const message = useUiStore((s) => s.chatMessage);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  const send = () => {
    const text = message.trim();
    if (!text) return;
    void session?.answer(text);
    const ui = uiStore.getState();
    ui.setChatMessage('');
    ui.setShowChat(false);
  };

  return (
    <div className="chat-row" data-no-drag="">
      <input
        ref={input}
        className="chat-input"
        placeholder="Enter a message"
        value={message}
        onChange={(e) => uiStore.getState().setChatMessage(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') send();
        }}
      />
      <button type="button" className="tool-btn" title="Send" onClick={send}>
        ➤
      </button>
    </div>
  );
}

export function SessionMenu({ session }: { session: LiveSession | null }) {
  const close = () => uiStore.getState().setShowMenu(false);
  return (
    <>
      <div className="menu-backdrop" data-testid="menu-backdrop" onClick={close} />
      <div className="menu session-menu" role="menu">
        <MenuItem
          onClick={() => {
            window.open(`${settings.webOrigin}/dashboard`, '_blank');
            close();
          }}
        >
          Dashboard
        </MenuItem>
        <ZoomRow target={() => document.documentElement} resetLabel="Reset" />
        <MenuItem
          onClick={() => {
            close();
            void session?.logout();
          }}
        >
          Logout
        </MenuItem>
      </div>
    </>
  );
}

export function SessionToolbar({ session }: { session: LiveSession | null }) {
  const { isMicActive: mic, isSystemAudioActive: system, screenAnalyzeState: screenState } =
    useFields(audioStore, 'isMicActive', 'isSystemAudioActive', 'screenAnalyzeState');
  const { showTranscript, showChat, sessionTimer, showMenu } =
    useFields(uiStore, 'showTranscript', 'showChat', 'sessionTimer', 'showMenu');
  const ui = uiStore.getState;
  const capturing = screenState === 'capturing';

  return (
    <>
      <div className="session-toolbar" data-talvora-drag-region="" onPointerDown={(e) => startWindowDrag(e, 'toolbar')}>
        <ListeningIndicator on={mic || system} />
        <ToolButton
          label="System"
          title={system ? 'Stop listening to computer audio' : 'Start listening to computer audio'}
          on={system}
          onClick={() => void session?.audio.toggleSystemAudio()}
        />
        <ToolButton
          label="Mic"
          title={mic ? 'Stop listening to microphone' : 'Start listening to microphone'}
          on={mic}
          onClick={() => void session?.audio.toggleMic()}
        />
        <ToolButton label="AI Answer" onClick={() => session?.aiAnswer()} />
        <ToolButton
          label="Analyze Screen"
          title="Capture and analyze screen"
          on={capturing || screenState === 'active'}
          disabled={capturing}
          onClick={() => session?.analyzeScreen()}
        />
        <ToolButton
          label="Transcript"
          title={showTranscript ? 'Hide transcript' : 'Show transcript'}
          on={showTranscript}
          onClick={() => ui().toggleTranscript()}
        />
        {showChat ? (
          <ToolButton label="Cancel" danger onClick={() => ui().setShowChat(false)} />
        ) : (
          <ToolButton label="Chat" onClick={() => ui().setShowChat(true)} />
        )}
        <span className="toolbar-end">
          <button type="button" className="end-btn" title="End session" onClick={() => ui().setShowEndConfirm(true)}>
            ■
          </button>
          <span className="session-clock">{formatTimer(sessionTimer)}</span>
          <button type="button" className="tool-btn" title="Menu" aria-pressed={showMenu} onClick={() => ui().toggleMenu()}>
            ⋮
          </button>
          <button type="button" className="logo-btn" title="Hide to launcher" onClick={() => ui().setIsMinimized(true)}>
            <img src="/logo.svg" alt="Minimize" width={22} height={22} draggable={false} />
          </button>
        </span>
      </div>
      {showChat && <ChatRow session={session} />}
    </>
  );
}
