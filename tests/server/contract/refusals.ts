// The table runner of the refusal cases: a fixture of two users with sessions, messages and
// résumés, and cases that each must answer one of their statuses and change nothing.
import { randomUUID } from 'node:crypto';
import { accounts, onStandins, type Account } from './accounts';
import { publicView, startWithPage, type Started } from './flows';
import { okJson, post, type Credential } from './harness';

export interface Fixture {
  a: Account;
  b: Account;
  /** a's running session, with one stored message */
  sa: Started;
  /** a's ended session */
  ended: Started;
  sb: Started;
  resumeA: string;
  expiredA: string;
}

export const message = { role: 'interviewer', content: 'Why robots?', question_detected: true };

async function resume(account: Account): Promise<string> {
  const id = `resume-${randomUUID()}`;
  await okJson(post('/api/parse-resume', { bearer: account.accessToken }, { content: 'Zoë — 東京', file_name: 'cv.txt', resume_id: id }));
  return id;
}

export async function fixture(): Promise<Fixture> {
  const a = await accounts.signedInUser(5);
  const b = await accounts.signedInUser(5);
  const ended = await startWithPage(a);
  await okJson(post('/api/session-end', { session: ended.token }, { session_id: ended.id, end_reason: 'user_ended' }));
  const sa = await startWithPage(a);
  await okJson(post('/api/store-messages', { session: sa.token }, { session_id: sa.id, messages: [message] }));
  const sb = await startWithPage(b);
  await resume(b);
  return { a, b, sa, ended, sb, resumeA: await resume(a), expiredA: await accounts.expiredToken(a) };
}

/** What the page sees of each account and what the backend keeps for it. */
function everything(watched: Account[]): Promise<unknown[]> {
  return Promise.all(watched.flatMap((account) => [publicView(account), accounts.storedState(account)]));
}

export type Outcome = number | 'closed';

/** The status, or "closed" when the backend closed the connection before answering. */
async function outcome(request: Promise<Response>): Promise<Outcome> {
  try {
    const res = await request;
    await res.arrayBuffer().catch(() => undefined);
    return res.status;
  } catch {
    return 'closed';
  }
}

export interface Case {
  name: string;
  send: (f: Fixture) => Promise<Response>;
  expected: Outcome[];
  /** Why the stand-in fails it (it is then expected to fail there). */
  standinFails?: string;
  /** Why it is not run against the stand-in at all. */
  standinSkips?: string;
}

/** Runs a table of cases: each must answer one of its statuses and change nothing. */
export function refusals(cases: Case[], setup: () => Promise<Fixture>, watched: (f: Fixture) => Account[]): void {
  let f: Fixture;
  beforeAll(async () => {
    f = await setup();
  });
  for (const c of cases) {
    const title = `${c.name} → ${c.expected.join(' or ')}, nothing changes`;
    if (onStandins && c.standinSkips) {
      it.skip(`${title} (stand-in: ${c.standinSkips})`, () => undefined);
      continue;
    }
    const run = onStandins && c.standinFails ? it.fails : it;
    run(onStandins && c.standinFails ? `${title} (stand-in: ${c.standinFails})` : title, async () => {
      const before = await everything(watched(f));
      expect(c.expected).toContain(await outcome(c.send(f)));
      expect(await everything(watched(f))).toEqual(before);
    });
  }
}

export const asA = (f: Fixture): Credential => ({ bearer: f.a.accessToken });
export const asSessionA = (f: Fixture): Credential => ({ session: f.sa.token });
