import { createStore } from 'zustand';
import { userFromToken, type AuthUser } from '../auth/credentials';
import { sessionStore } from './sessionStore';
import { storeHook } from './storeTools';

interface AuthFields {
  isAuthenticated: boolean;
  user: AuthUser | null;
}

export const initialAuthFields = (): AuthFields => ({ isAuthenticated: false, user: null });

/** The signed-in state that the AuthController holds. */
export const authStore = createStore<AuthFields>()(() => initialAuthFields());

export const useAuthStore = storeHook(authStore);

/** The account's user id (the token's `sub`); null signed out or for a token without one. */
export function accountId(user: AuthUser | null): string | null {
  return user && user.id && user.id !== 'unknown' ? user.id : null;
}

/** The résumés and past sessions on screen belong to one account: none is shown to another. */
const noResumes = { resumes: [], selectedResume: null, resumesOwner: null, sessions: [] };

export function enterSignedInState(accessToken: string): void {
  const user = userFromToken(accessToken);
  const id = accountId(user);
  if (id === null || id !== accountId(authStore.getState().user)) sessionStore.setState(noResumes);
  authStore.setState({ isAuthenticated: true, user });
}

/** The signed-out state; the stored tokens are not touched here. */
export function enterSignedOutState(): void {
  authStore.setState(initialAuthFields());
  sessionStore.setState({ credits: 0, lastFreeSessionEnd: null, ...noResumes });
  sessionStore.getState().resetRuntimeSession();
}
