import { uiStore } from '../stores/uiStore';

export function LauncherBubble() {
  const { setIsMinimized } = uiStore.getState();
  return (
    <div className="bubble-frame">
      <button type="button" className="launcher-bubble" title="Expand Talvora" onClick={() => setIsMinimized(false)}>
        <img src="/logo.svg" alt="Talvora" width={28} height={28} draggable={false} />
      </button>
    </div>
  );
}
