import { useEffect, useRef } from 'react';
import { AuthController } from '../auth/AuthController';
import { invoke } from '../bridge';
import { closeLiveSession, openLiveSession } from '../session/liveSession';
import { SessionView } from '../session/SessionView';
import { clearPageBackground } from '../shell/transparency';
import { applyWindowSize, minSizeFor, NORMAL_MIN_SIZE, windowSizeFor } from '../shell/windowSize';
import { useAuthStore } from '../stores/authStore';
import { sessionStore } from '../stores/sessionStore';
import { useFields } from '../stores/storeTools';
import { uiStore, useUiStore } from '../stores/uiStore';
import { UpdateController } from '../update/UpdateController';
import { LauncherBubble } from './LauncherBubble';
import { SetupPanel } from './SetupPanel';

export const POLL_INTERVAL_MS = 3_000;

function useScreenPermissionPoll(): void {
  useEffect(() => {
    const poll = () => {
      invoke('check_screen_permission')
        .then((status) => uiStore.getState().setScreenPermission(String(status)))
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
    // One request in flight: a slow answer is not joined by another every interval.
    let loading = false;
    const load = () => {
      if (loading) return;
      loading = true;
      void sessionStore
        .getState()
        .loadData()
        .finally(() => {
          loading = false;
        });
    };
    load();
    const timer = setInterval(load, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [signedIn]);
}

function useWindowSizing(): void {
  const { view, step, isMinimized } = useFields(uiStore, 'view', 'step', 'isMinimized');
  const lastMin = useRef(NORMAL_MIN_SIZE);

  useEffect(() => {
    const min = minSizeFor(view, isMinimized);
    const previous = lastMin.current;
    lastMin.current = min;
    void applyWindowSize(windowSizeFor(view, step, isMinimized), min, previous);
  }, [view, step, isMinimized]);

  useEffect(() => {
    clearPageBackground();
    // The setup menu and the live view's menu share one flag: a new view starts with it closed.
    uiStore.getState().setShowMenu(false);
  }, [view, isMinimized]);
}

/** The live session runs while the view is "session", shown or minimized to the bubble. */
function useLiveSession(): void {
  const view = useUiStore((s) => s.view);
  useEffect(() => {
    if (view !== 'session') return;
    openLiveSession();
    return () => closeLiveSession();
  }, [view]);
}

function Frame() {
  const signedIn = useAuthStore((s) => s.user !== null);
  const { view, isMinimized } = useFields(uiStore, 'view', 'isMinimized');

  useScreenPermissionPoll();
  useAccountPoll(signedIn);
  useWindowSizing();
  useLiveSession();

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
    <>
      <AuthController />
      <UpdateController />
      <Frame />
    </>
  );
}
