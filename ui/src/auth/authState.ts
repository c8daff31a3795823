import { create } from 'zustand';
import { useSessionStore } from '../stores/sessionStore';
import { userFromToken, type AuthUser } from './credentials';

interface AuthState {
  isAuthenticated: boolean;
  user: AuthUser | null;
}

/** Signed-in state held by the AuthController. */
export const useAuthState = create<AuthState>()(() => ({ isAuthenticated: false, user: null }));

export function enterSignedInState(accessToken: string): void {
  useAuthState.setState({ isAuthenticated: true, user: userFromToken(accessToken) });
}

/** The signed-out state; the stored tokens are not touched here. */
export function enterSignedOutState(): void {
  useAuthState.setState({ isAuthenticated: false, user: null });
  useSessionStore.setState({ credits: 0, lastFreeSessionEnd: null });
  useSessionStore.getState().resetRuntimeSession();
}
