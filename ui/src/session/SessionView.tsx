// The live assistance view (a simple stand-in until the full view lands).
import { startWindowDrag } from '../shell/drag';
import { useUiStore } from '../stores/uiStore';

export function SessionView() {
  const setIsMinimized = useUiStore((s) => s.setIsMinimized);
  return (
    <div className="session-view">
      <div className="session-toolbar" data-talvora-drag-region="" onPointerDown={(e) => startWindowDrag(e, 'toolbar')}>
        <span className="session-title">Live session</span>
        <span className="header-spacer" />
        <button type="button" className="logo-btn" title="Hide to launcher" onClick={() => setIsMinimized(true)}>
          <img src="/logo.svg" alt="Minimize" width={22} height={22} draggable={false} />
        </button>
      </div>
      <div className="session-body">Listening for questions...</div>
    </div>
  );
}
