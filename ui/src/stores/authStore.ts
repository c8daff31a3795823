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

export function enterSignedInState(accessToken: string): void {
  authStore.setState({ isAuthenticated: true, user: userFromToken(accessToken) });
}

/** The signed-out state; the stored tokens are not touched here. */
export function enterSignedOutState(): void {
  authStore.setState(initialAuthFields());
  sessionStore.setState({ credits: 0, lastFreeSessionEnd: null });
  sessionStore.getState().resetRuntimeSession();
}
