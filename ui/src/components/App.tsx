import { useEffect, useRef } from 'react';
import { AuthController, useAuth } from '../auth/AuthController';
import { invoke } from '../bridge';
import { SessionView } from '../session/SessionView';
import { clearPageBackground } from '../shell/transparency';
import { applyWindowSize, windowSizeFor } from '../shell/windowSize';
import { useSessionStore } from '../stores/sessionStore';
import { useUiStore } from '../stores/uiStore';
import { UpdateController } from '../update/UpdateController';
import { LauncherBubble } from './LauncherBubble';
import { SetupPanel } from './SetupPanel';

export const POLL_INTERVAL_MS = 3_000;

function useScreenPermissionPoll(): void {
  useEffect(() => {
    const poll = () => {
      invoke('check_screen_permission')
        .then((status) => useUiStore.getState().setScreenPermission(String(status)))
        .catch(() => undefined);
    };
    poll();
    const timer = setInterval(poll, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
}

function useAccountPoll(signedIn: boolean): void {
  useEffect(() => {
    if (!signedIn) return;
    const load = () => void useSessionStore.getState().loadData();
    load();
    const timer = setInterval(load, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [signedIn]);
}

function useWindowSizing(): void {
  const view = useUiStore((s) => s.view);
  const step = useUiStore((s) => s.step);
  const isMinimized = useUiStore((s) => s.isMinimized);
  const wasMinimized = useRef(isMinimized);

  useEffect(() => {
    const was = wasMinimized.current;
    wasMinimized.current = isMinimized;
    const transition = isMinimized && !was ? 'minimize' : !isMinimized && was ? 'restore' : null;
    void applyWindowSize(windowSizeFor(view, step, isMinimized), transition);
  }, [view, step, isMinimized]);

  useEffect(() => {
    clearPageBackground();
  }, [view, isMinimized]);
}

function Frame() {
  const { user } = useAuth();
  const view = useUiStore((s) => s.view);
  const isMinimized = useUiStore((s) => s.isMinimized);

  useScreenPermissionPoll();
  useAccountPoll(user !== null);
  useWindowSizing();

  if (isMinimized) return <LauncherBubble />;
  if (view === 'session') {
    return (
      <div className="session-column">
        <SessionView />
      </div>
    );
  }
  return <SetupPanel />;
}

export function App() {
  return (
    <AuthController>
      <UpdateController />
      <Frame />
    </AuthController>
  );
}
