// How the suite gets its users: an adapter per kind of backend, chosen by CONTRACT_ADAPTER
// ("standins", the default, or "server").
import { createHmac, randomBytes, randomUUID } from 'node:crypto';
import { b64url, env, hs256, okJson } from './harness';

/** A signed-in user: what the sign-in hands the page. */
export interface Account {
  id: string;
  email: string;
  accessToken: string;
  refreshToken: string;
}

export interface AccountAdapter {
  readonly name: string;
  /** A new user with `credits` credits, signed in (a fresh access and refresh token). */
  signedInUser(credits: number): Promise<Account>;
  /** An access token of `account`, correctly signed, that expired a while ago. */
  expiredToken(account: Account): Promise<string>;
  /**
   * A refresh token of `account` that the sign-in service no longer redeems (it was used or
   * revoked); `account` keeps a refresh token that still works.
   */
  revokedRefreshToken(account: Account): Promise<string>;
  /**
   * What the backend keeps for `account` beyond its public answers (résumés, stored messages,
   * ended sessions, recognition key refreshes), as any JSON value: the suite only compares it
   * before and after a request that must change nothing.
   */
  storedState(account: Account): Promise<unknown>;
}


let serial = 0;
function freshEmail(): string {
  serial += 1;
  return `contract-${serial}-${randomBytes(4).toString('hex')}@talvora.test`;
}

/**
 * The Python stand-ins: tokens are minted here with the development signing secret (the same
 * claims and refresh-token record the stand-ins mint), account figures are set and read through
 * the backend's /dev/ endpoints.
 */
export class StandinAccounts implements AccountAdapter {
  readonly name = 'standins';
  private readonly secret = process.env.CONTRACT_JWT_SECRET || 'talvora-dev-signing-secret-not-for-production';
  private readonly issuer = `${env.authUrl}/auth/v1`;

  private accessToken(id: string, email: string, expiresIn: number): string {
    const now = Math.floor(Date.now() / 1000);
    return hs256(this.secret, {
      iss: this.issuer,
      sub: id,
      aud: 'authenticated',
      role: 'authenticated',
      email,
      iat: now,
      exp: now + expiresIn,
      user_metadata: { email },
      session_id: randomUUID(),
    });
  }

  private refreshToken(email: string): string {
    const body = b64url(JSON.stringify({ email, name: null, nonce: randomBytes(9).toString('base64url') }));
    const mac = createHmac('sha256', this.secret).update(`refresh.${body}`).digest();
    return `${body}.${b64url(mac)}`;
  }

  async signedInUser(credits: number): Promise<Account> {
    const email = freshEmail();
    const user = await okJson<{ id: string }>(
      fetch(`${env.apiUrl}/dev/users`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, balance: credits }),
      }),
    );
    return { id: user.id, email, accessToken: this.accessToken(user.id, email, 3600), refreshToken: this.refreshToken(email) };
  }

  async expiredToken(account: Account): Promise<string> {
    return this.accessToken(account.id, account.email, -600);
  }

  async revokedRefreshToken(account: Account): Promise<string> {
    // Refresh tokens rotate: one redeemed once is spent.
    const spent = account.refreshToken;
    const pair = await okJson<{ refresh_token: string }>(
      fetch(`${env.authUrl}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: { apikey: env.anonKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: spent }),
      }),
    );
    account.refreshToken = pair.refresh_token;
    return spent;
  }

  async storedState(account: Account): Promise<unknown> {
    const state = await okJson<{
      users: { id: string; balance: number; last_free_session_end: string | null; resumes: unknown[] }[];
      sessions: Record<string, unknown>[];
    }>(fetch(`${env.apiUrl}/dev/state`));
    const user = state.users.find((u) => u.id === account.id);
    const sessions = state.sessions
      .filter((s) => s.user_id === account.id)
      .map(({ id, mode, ended, end_reason, messages, heartbeats, key_refreshes }) => ({
        id,
        mode,
        ended,
        end_reason,
        messages,
        heartbeats,
        key_refreshes,
      }));
    return {
      balance: user?.balance,
      last_free_session_end: user?.last_free_session_end,
      resumes: user?.resumes,
      sessions,
    };
  }
}

/**
 * talvora-server. NOT YET: to be written when the server is assembled. It must:
 *  - signedInUser: create the user with `talvora-server user add <email> --credits N …` (the
 *    administrator command line, against the server's database), then sign in through the
 *    server's sign-in service (the web site's sign-in form, whose redirect carries
 *    access_token and refresh_token) and return that pair and the user's id (the token's sub);
 *  - expiredToken: a token of that user whose exp has passed, signed with the server's
 *    jwt_secret (the suite's runner configures the server and so knows it), or one issued by a
 *    server run with a short access_token_ttl_seconds;
 *  - revokedRefreshToken: redeem the refresh token once at /auth/v1/token (rotation) or sign
 *    out, and hand back the spent one;
 *  - storedState: the user's rows (credits, résumés, sessions with their messages, ends and key
 *    refreshes) read from the server's database or an administrator command.
 */
export class ServerAccounts implements AccountAdapter {
  readonly name = 'server';
  private notYet(): never {
    throw new Error('not yet: the talvora-server account adapter is not written (tests/server/contract/accounts.ts)');
  }
  async signedInUser(): Promise<Account> {
    return this.notYet();
  }
  async expiredToken(): Promise<string> {
    return this.notYet();
  }
  async revokedRefreshToken(): Promise<string> {
    return this.notYet();
  }
  async storedState(): Promise<unknown> {
    return this.notYet();
  }
}

export const accounts: AccountAdapter = env.adapter === 'server' ? new ServerAccounts() : new StandinAccounts();

/** Whether the backend under test is the Python stand-in (for its known shortfalls). */
export const onStandins = accounts.name === 'standins';
