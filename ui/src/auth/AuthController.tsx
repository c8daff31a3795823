import { useEffect } from 'react';
import { setTokenProvider } from '../api/client';
import { errorText, listen, type Unlisten } from '../bridge';
import { settings } from '../config';
import { openInDefaultBrowser } from '../shell/openUrl';
import { enterSignedInState, enterSignedOutState } from '../stores/authStore';
import {
  clearTokensAtSignOut,
  getValidAccessToken,
  onAuthInvalidated,
  saveAuthTokens,
  startAuthGeneration,
  takePendingDeepLink,
} from './credentials';

const log = (...args: unknown[]) => console.log('[auth]', ...args);

function tokensFromUrl(url: string): { access: string | null; refresh: string | null } {
  const params = new URL(url).searchParams;
  return { access: params.get('access_token'), refresh: params.get('refresh_token') };
}

/** Stores a new pair and shows the user signed in with it. */
async function signIn(accessToken: string, refreshToken: string): Promise<void> {
  startAuthGeneration();
  await saveAuthTokens(accessToken, refreshToken);
  enterSignedInState(accessToken);
}

export async function handleAuthCallback(accessToken: string, refreshToken: string): Promise<void> {
  log('Handling auth callback, saving tokens');
  await signIn(accessToken, refreshToken);
}

export async function openLogin(): Promise<void> {
  const url = `${settings.webOrigin}/sign-in?redirect=talvora`;
  log('Opening login page in browser');
  try {
    await openInDefaultBrowser(url);
  } catch (err) {
    console.error('[auth] Failed to open login page:', errorText(err));
    window.open(url, '_blank');
  }
}

export async function logout(): Promise<void> {
  log('Logging out');
  await clearTokensAtSignOut('[auth] Clearing stored tokens failed:');
  enterSignedOutState();
}

async function restoreSignIn(): Promise<void> {
  try {
    const token = await getValidAccessToken();
    if (token) {
      log('Found valid tokens on mount');
      enterSignedInState(token);
    }
  } catch (err) {
    console.error('[auth] Token check failed:', errorText(err));
  }
  try {
    const url = await takePendingDeepLink();
    if (url) {
      log('Processing pending deep link');
      const { access, refresh } = tokensFromUrl(url);
      if (access && refresh) await signIn(access, refresh);
    }
  } catch (err) {
    console.error('[auth] Pending deep link check failed:', errorText(err));
  }
}

function onDeepLinkEvent(payload: unknown): void {
  log('Deep link event received');
  let tokens: { access: string | null; refresh: string | null };
  try {
    tokens = tokensFromUrl(String(payload));
  } catch (err) {
    console.error('[auth] Deep link parse error:', errorText(err));
    return;
  }
  if (!tokens.access || !tokens.refresh) {
    console.error('[auth] Missing tokens in deep link URL');
    return;
  }
  handleAuthCallback(tokens.access, tokens.refresh).catch((err: unknown) => {
    console.error('[auth] Saving tokens from deep link failed:', errorText(err));
  });
}

/** Holds the signed-in state (the auth store): restores it at start and follows sign-in callbacks. */
export function AuthController() {
  useEffect(() => {
    let disposed = false;
    let unlisten: Unlisten | null = null;

    void restoreSignIn();
    setTokenProvider(getValidAccessToken);
    onAuthInvalidated(() => {
      log('Auth invalidated, logging out');
      enterSignedOutState();
    });
    log('Registering deep link listener');
    listen('auth-callback', onDeepLinkEvent)
      .then((off) => {
        if (disposed) void off().catch(() => undefined);
        else unlisten = off;
      })
      .catch((err: unknown) => console.error('[auth] Deep link listener failed:', errorText(err)));

    return () => {
      disposed = true;
      if (unlisten) void unlisten().catch(() => undefined);
    };
  }, []);
  return null;
}
