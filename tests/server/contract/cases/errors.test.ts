// What a backend must refuse, and refuse without a trace: every case checks that both users'
// figures and stored state (credits, sessions, messages, résumés, keys) are the same afterwards.
// Cases the Python stand-in gets wrong are expected to fail on it (it.fails, the reason beside
// them); talvora-server must pass them all.
import { randomBytes, randomUUID } from 'node:crypto';
import { decodeTokenPayload } from '../../../../ui/src/auth/credentials';
import { screenshot, startBody } from '../flows';
import { b64url, call, hs256, post, type Credential } from '../harness';
import { asA, asSessionA, fixture, message, refusals, type Case, type Fixture } from '../refusals';

// --- the requests a signed-in page could make, with bodies that would change something --------

type Body = (f: Fixture) => unknown;
const endpoints: [string, Body | null][] = [
  ['/api/credits', null],
  ['/api/sessions', null],
  ['/api/scrape-job', () => ({ url: 'http://127.0.0.1:9/job' })],
  ['/api/parse-resume', () => ({ content: 'Zoë', file_name: 'cv.txt', resume_id: `resume-${randomUUID()}` })],
  ['/api/delete-resume', (f) => ({ resume_id: f.resumeA })],
  ['/api/session-start', () => startBody('full')],
  ['/api/session-heartbeat', () => ({})],
  ['/api/refresh-deepgram-key', () => ({})],
  ['/api/store-messages', (f) => ({ session_id: f.sa.id, messages: [message] })],
  ['/api/session-end', (f) => ({ session_id: f.sa.id, end_reason: 'user_ended' })],
  ['/api/detect-question', () => ({ transcript: 'Why robots?' })],
  ['/api/generate-response', () => ({ transcription: 'Why robots?', conversation_history: [] })],
  ['/api/analyze-screen', () => ({ screenshot })],
];
const posts = endpoints.filter((e): e is [string, Body] => e[1] !== null);

function send(path: string, who: Credential, body: Body | null, f: Fixture): Promise<Response> {
  return body === null ? call(path, who) : post(path, who, body(f));
}

/** a's token with its payload replaced by `claims` (the signature kept as it was). */
function withClaims(token: string, claims: Record<string, unknown>): string {
  const [head, , signature] = token.split('.');
  return `${head}.${b64url(JSON.stringify(claims))}.${signature}`;
}

const claimsOf = (token: string) => decodeTokenPayload(token) ?? {};

const badCredentials: [string, (f: Fixture) => Credential][] = [
  ['no credentials', () => null],
  ['a malformed token', () => ({ bearer: 'not-a-token' })],
  ['a token signed with another key', (f) => ({ bearer: hs256(randomBytes(32).toString('hex'), claimsOf(f.a.accessToken)) })],
  ["b's claims under a's signature", (f) => ({ bearer: withClaims(f.a.accessToken, claimsOf(f.b.accessToken)) })],
  ['an unsigned token (alg none)', (f) => ({ bearer: `${b64url('{"alg":"none","typ":"JWT"}')}.${f.a.accessToken.split('.')[1]}.` })],
  ['an expired token', (f) => ({ bearer: f.expiredA })],
  ['an unknown session token', () => ({ session: randomBytes(32).toString('base64url') })],
];

const credentialCases: Case[] = endpoints.flatMap(([path, body]) =>
  badCredentials.map(([what, who]): Case => ({
    name: `${path} with ${what}`,
    send: (f) => send(path, who(f), body, f),
    expected: [401],
  })),
);

// --- bodies that are no request ---------------------------------------------------------------


const malformed: [string, string | Uint8Array<ArrayBuffer>][] = [
  ['malformed JSON', '{"session_id": '],
  ['a JSON array', '[]'],
  ['invalid UTF-8', new Uint8Array([...Buffer.from('{"transcript": "'), 0xff, 0xfe, ...Buffer.from('"}')])],
];

const bodyCases: Case[] = [
  ...posts.flatMap(([path]) =>
    malformed.map(([what, raw]): Case => ({
      name: `${path} with ${what}`,
      send: (f) => call(path, asA(f), raw),
      expected: [400],
    })),
  ),
  {
    name: '/api/store-messages with JSON sent as text/plain',
    send: (f) => call('/api/store-messages', asSessionA(f), JSON.stringify({ session_id: f.sa.id, messages: [message] }), { 'Content-Type': 'text/plain' }),
    expected: [400, 415],
  },
  {
    name: '/api/store-messages with a duplicate member',
    send: (f) => call('/api/store-messages', asSessionA(f), `{"session_id": "${f.sa.id}", "messages": ${JSON.stringify([message])}, "messages": []}`),
    expected: [400],
    standinFails: 'its JSON parser keeps the last of duplicate members',
  },
];

// Each request misses or spoils one field the backend needs.
const fieldCases: Case[] = (
  [
    ['/api/scrape-job', 'no url', asA, () => ({})],
    ['/api/scrape-job', 'a url that is no text', asA, () => ({ url: 42 })],
    ['/api/parse-resume', 'no content nor file', asA, () => ({ file_name: 'cv.txt' })],
    ['/api/parse-resume', 'a file that is no base64', asA, () => ({ file_base64: '!!not base64!!', mime_type: 'text/plain', file_name: 'cv.txt' })],
    ['/api/delete-resume', 'no résumé id', asA, () => ({})],
    ['/api/session-start', 'only a mode', asA, () => ({ mode: 'full' })],
    ['/api/session-start', 'an unknown mode', asA, () => ({ ...startBody('full'), mode: 'premium' })],
    ['/api/session-start', 'a company that is no text', asA, () => ({ ...startBody('full'), company: 7 })],
    ['/api/store-messages', 'no session id', asSessionA, () => ({ messages: [message] })],
    ['/api/store-messages', 'no messages', asSessionA, (f: Fixture) => ({ session_id: f.sa.id })],
    ['/api/store-messages', 'an unknown role among good messages', asSessionA, (f: Fixture) => ({ session_id: f.sa.id, messages: [message, { role: 'narrator', content: 'x' }] })],
    ['/api/store-messages', 'a message without content', asSessionA, (f: Fixture) => ({ session_id: f.sa.id, messages: [{ role: 'interviewer' }] })],
    ['/api/session-end', 'no end reason', asSessionA, (f: Fixture) => ({ session_id: f.sa.id })],
    ['/api/session-end', 'an unknown end reason', asSessionA, (f: Fixture) => ({ session_id: f.sa.id, end_reason: 'bored' })],
    ['/api/detect-question', 'no transcript', asSessionA, () => ({})],
    ['/api/detect-question', 'a context that is no text', asSessionA, () => ({ transcript: 'Why?', recent_context: ['not', 'text'] })],
    ['/api/generate-response', 'no question', asSessionA, () => ({ conversation_history: [] })],
    ['/api/generate-response', 'a history that is no list', asSessionA, () => ({ transcription: 'Why?', conversation_history: 'none' })],
    ['/api/analyze-screen', 'no screenshot', asSessionA, () => ({})],
    ['/api/analyze-screen', 'a screenshot that is no JPEG', asSessionA, () => ({ screenshot: Buffer.from('not a jpeg').toString('base64') })],
  ] as [string, string, (f: Fixture) => Credential, Body][]
).map(([path, what, who, body]) => ({
  name: `${path} with ${what}`,
  send: (f) => post(path, who(f), body(f)),
  expected: [400],
}));

// --- another account's things, and tokens used where they do not belong ---------------------

const asB = (f: Fixture): Credential => ({ bearer: f.b.accessToken });
const asSessionB = (f: Fixture): Credential => ({ session: f.sb.token });
const foreign: Case[] = [
  ...(
    [
      ["b's token", asB],
      ["b's session token", asSessionB],
    ] as const
  ).flatMap(([whose, who]): Case[] => [
    { name: `${whose} storing messages in a's session`, send: (f) => post('/api/store-messages', who(f), { session_id: f.sa.id, messages: [message] }), expected: [403, 404] },
    { name: `${whose} ending a's session`, send: (f) => post('/api/session-end', who(f), { session_id: f.sa.id, end_reason: 'user_ended' }), expected: [403, 404] },
  ]),
  { name: "b's token deleting a's résumé", send: (f) => post('/api/delete-resume', asB(f), { resume_id: f.resumeA }), expected: [403, 404] },
  { name: "a's token deleting a résumé nobody has", send: (f) => post('/api/delete-resume', asA(f), { resume_id: `resume-${randomUUID()}` }), expected: [404] },
  { name: "a's token storing messages in a session nobody has", send: (f) => post('/api/store-messages', asA(f), { session_id: randomUUID(), messages: [message] }), expected: [403, 404] },
  { name: "a's token ending a session nobody has", send: (f) => post('/api/session-end', asA(f), { session_id: randomUUID(), end_reason: 'user_ended' }), expected: [403, 404] },
  { name: "a's session token starting another session", send: (f) => post('/api/session-start', asSessionA(f), startBody('full')), expected: [401, 403] },
  ...(['/api/refresh-deepgram-key', '/api/detect-question', '/api/generate-response', '/api/analyze-screen'] as const).map(
    (path): Case => ({
      name: `${path} with the token of a's ended session`,
      send: (f) => post(path, { session: f.ended.token }, posts.find(([p]) => p === path)?.[1](f)),
      expected: [401],
    }),
  ),
];

describe('refused credentials', () => refusals(credentialCases, fixture, (f) => [f.a, f.b]));
describe('refused bodies', () => refusals([...bodyCases, ...fieldCases], fixture, (f) => [f.a, f.b]));
describe("another account's things and misplaced tokens", () => refusals(foreign, fixture, (f) => [f.a, f.b]));
