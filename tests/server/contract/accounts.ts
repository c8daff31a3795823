// How the suite gets its users: an adapter per kind of backend, chosen by CONTRACT_ADAPTER
// ("standins", the default, or "server").
import { execFile } from 'node:child_process';
import { createHmac, randomBytes, randomUUID } from 'node:crypto';
import { request as httpRequest } from 'node:http';
import { decodeTokenPayload } from '../../../ui/src/auth/credentials';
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


/** Refresh tokens rotate: redeems `account`'s once, keeps the new one and answers the spent one. */
async function redeemOnce(account: Account): Promise<string> {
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
    return redeemOnce(account);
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
 * talvora-server, as its administrator and a user would meet it: the user is made with
 * `talvora-server user add` (password on standard input) on the runner's configuration, signs in
 * through the server (the web site's sign-in form for the app, whose redirect hands over the
 * pair, or the token endpoint's password grant, in turn), and what the server keeps is read from
 * its database (Python's sqlite3, or psql for PostgreSQL). run_server.py sets
 * CONTRACT_SERVER_BIN, CONTRACT_SERVER_CONFIG, CONTRACT_SERVER_DATABASE, CONTRACT_PSQL and
 * CONTRACT_JWT_SECRET.
 */
export class ServerAccounts implements AccountAdapter {
  readonly name = 'server';
  private readonly bin = requiredVar('CONTRACT_SERVER_BIN');
  private readonly config = requiredVar('CONTRACT_SERVER_CONFIG');
  private readonly database = requiredVar('CONTRACT_SERVER_DATABASE');
  private readonly secret = requiredVar('CONTRACT_JWT_SECRET');
  private readonly password = `Contract-${randomBytes(12).toString('base64url')}`;

  async signedInUser(credits: number): Promise<Account> {
    const email = freshEmail();
    await runCommand(this.bin, ['user', 'add', email, '--credits', String(credits), '--config', this.config], `${this.password}\n`);
    // The server limits password attempts per client address; the suite's users sign in from
    // addresses of their own on the loopback network, as separate people would.
    const from = `127.0.0.${2 + (serial % 250)}`;
    const pair = serial % 2 === 1 ? await this.signInWithForm(email, from) : await this.signInWithPassword(email, from);
    const id = decodeTokenPayload(pair.accessToken)?.sub;
    if (typeof id !== 'string') throw new Error(`the access token of ${email} has no sub`);
    return { id, email, ...pair };
  }

  /** The web site's form for the app: its redirect to talvora:// carries the pair. */
  private async signInWithForm(email: string, from: string): Promise<Pick<Account, 'accessToken' | 'refreshToken'>> {
    const res = await request(`${env.authUrl}/sign-in`, from, {
      'Content-Type': 'application/x-www-form-urlencoded',
      Origin: new URL(env.authUrl).origin,
    }, new URLSearchParams({ redirect: 'talvora', email, password: this.password }).toString());
    const location = res.headers.location ?? '';
    if (res.status !== 303 || !location.startsWith('talvora://auth/callback?')) {
      throw new Error(`sign-in form for ${email}: ${res.status} ${location} ${res.body.slice(0, 300)}`);
    }
    const params = new URL(location).searchParams;
    return { accessToken: params.get('access_token') ?? '', refreshToken: params.get('refresh_token') ?? '' };
  }

  /** The sign-in service's password grant. */
  private async signInWithPassword(email: string, from: string): Promise<Pick<Account, 'accessToken' | 'refreshToken'>> {
    const res = await request(`${env.authUrl}/auth/v1/token?grant_type=password`, from, {
      apikey: env.anonKey,
      'Content-Type': 'application/json',
    }, JSON.stringify({ email, password: this.password }));
    if (res.status !== 200) throw new Error(`password grant for ${email}: ${res.status} ${res.body.slice(0, 300)}`);
    const pair = JSON.parse(res.body) as { access_token: string; refresh_token: string };
    return { accessToken: pair.access_token, refreshToken: pair.refresh_token };
  }

  async expiredToken(account: Account): Promise<string> {
    // The server's own claims, signed with its key, ten minutes past their expiry.
    const now = Math.floor(Date.now() / 1000);
    return hs256(this.secret, { ...decodeTokenPayload(account.accessToken), iat: now - 4200, exp: now - 600 });
  }

  async revokedRefreshToken(account: Account): Promise<string> {
    return redeemOnce(account);
  }

  async storedState(account: Account): Promise<unknown> {
    if (!/^[0-9a-f-]+$/i.test(account.id)) throw new Error(`not a user id: ${account.id}`);
    const rows = await this.query(storedRows(`'${account.id}'`));
    const of = (name: string) => rows[name] ?? [];
    const sessions = of('sessions').map((s) => ({
      ...s,
      messages: of('messages').filter((m) => m.session_id === s.id),
      key_refreshes_at: of('key_refreshes').filter((k) => k.session_id === s.id).map((k) => k.at),
    }));
    return { user: of('user')[0], ledger: of('ledger'), resumes: of('resumes'), sessions };
  }

  /** Each section's rows, read in one statement. */
  private async query(sections: Record<string, Section>): Promise<Record<string, Record<string, unknown>[]>> {
    const names = Object.keys(sections);
    if (this.database.startsWith('sqlite:')) {
      const parts = names.map((n) => {
        const s = sections[n]!;
        const fields = s.columns.map((c) => `'${c}', ${c}`).join(', ');
        return `'${n}', json((SELECT json_group_array(json_object(${fields})) FROM (${s.sql} ORDER BY ${s.order})))`;
      });
      const out = await runCommand('/usr/bin/python3', ['-c', SQLITE_READ, this.database.slice('sqlite:'.length), `SELECT json_object(${parts.join(', ')})`]);
      return JSON.parse(out) as Record<string, Record<string, unknown>[]>;
    }
    const parts = names.map((n) => {
      const s = sections[n]!;
      return `'${n}', (SELECT coalesce(json_agg(t ORDER BY ${s.order}), '[]'::json) FROM (${s.sql}) t)`;
    });
    const out = await runCommand(process.env.CONTRACT_PSQL || 'psql', ['-X', '-A', '-t', '-q', '-v', 'ON_ERROR_STOP=1', this.database, '-c', `SELECT json_build_object(${parts.join(', ')})`]);
    return JSON.parse(out) as Record<string, Record<string, unknown>[]>;
  }
}

/** Prints the one value of a query (argv[2]) of the SQLite file argv[1], opened read-only. */
const SQLITE_READ = [
  'import sqlite3, sys',
  'db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=30)',
  'print(db.execute(sys.argv[2]).fetchone()[0])',
].join('\n');

/** A query of one kind of row: its columns (also the names in the answer) and its order. */
interface Section {
  columns: string[];
  sql: string;
  order: string;
}

/** Everything the server keeps for the user whose id is the SQL literal `id`, refresh tokens aside. */
function storedRows(id: string): Record<string, Section> {
  const section = (columns: string[], from: string, order: string): Section => ({
    columns,
    sql: `SELECT ${columns.join(', ')} FROM ${from}`,
    order,
  });
  const ofUser = `session_id IN (SELECT id FROM sessions WHERE user_id = ${id})`;
  return {
    user: section(['credits', 'last_free_session_end', 'free_claim_until', 'disabled'], `users WHERE id = ${id}`, 'credits'),
    ledger: section(['id', 'delta', 'balance_after', 'reason', 'session_id', 'block', 'created_at'], `credit_ledger WHERE user_id = ${id}`, 'created_at, id'),
    resumes: section(['id', 'client_id', 'file_name', 'content'], `resumes WHERE user_id = ${id}`, 'id'),
    sessions: section(
      ['id', 'mode', 'company', 'started_at', 'paid_until', 'hard_end_at', 'ended_at', 'end_reason', 'heartbeats', 'key_refreshes', 'message_count'],
      `sessions WHERE user_id = ${id}`,
      'started_at, id',
    ),
    messages: section(['session_id', 'seq', 'role', 'content', 'question_detected'], `messages WHERE ${ofUser}`, 'session_id, seq'),
    key_refreshes: section(['session_id', 'at'], `session_key_refreshes WHERE ${ofUser}`, 'session_id, at'),
  };
}

function requiredVar(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the suite against talvora-server through run_server.py)`);
  return value;
}

/** Runs a program with `input` on its standard input; its standard output, or an error with its stderr. */
function runCommand(file: string, args: string[], input = ''): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { maxBuffer: 64 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${file} ${args[0]}: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
    // A program that exits without reading its input closes the pipe: its status tells.
    child.stdin?.on('error', () => undefined);
    child.stdin?.end(input);
  });
}

interface Plain {
  status: number;
  headers: Record<string, string | undefined>;
  body: string;
}

/** A POST from the local address `from` (node:http: the page's fetch cannot choose one). */
function request(url: string, from: string, headers: Record<string, string>, body: string): Promise<Plain> {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method: 'POST', headers, localAddress: from }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => {
        const h = res.headers as Record<string, string | undefined>;
        resolve({ status: res.statusCode ?? 0, headers: h, body: Buffer.concat(chunks).toString('utf-8') });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

export const accounts: AccountAdapter = env.adapter === 'server' ? new ServerAccounts() : new StandinAccounts();

/** Whether the backend under test is the Python stand-in (for its known shortfalls). */
export const onStandins = accounts.name === 'standins';
