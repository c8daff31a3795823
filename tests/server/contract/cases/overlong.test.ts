// Bodies larger than any route takes: refused before they are read (413, or the connection
// closed), and nothing changes. This file runs last (vitest.config.ts): a backend without limits
// keeps such bodies, and every later read of its state would carry them.
import { startBody } from '../flows';
import { env, post } from '../harness';
import { asA, fixture, refusals, type Fixture, type Outcome } from '../refusals';

const huge = () => 'x'.repeat(env.overlongBytes);
const overlong = (f: Fixture) => ({ session: f.sa.token });
const TOO_LARGE: Outcome[] = [413, 'closed'];
const accepted = 'it has no size limit and takes the body';
describe('over-long bodies', () =>
  refusals(
    [
      { name: '/api/store-messages', send: (f) => post('/api/store-messages', overlong(f), { session_id: f.sa.id, messages: [{ role: 'interviewer', content: huge() }] }), expected: TOO_LARGE, standinFails: accepted },
      { name: '/api/parse-resume', send: (f) => post('/api/parse-resume', asA(f), { content: huge(), file_name: 'cv.txt', resume_id: 'resume-huge' }), expected: TOO_LARGE, standinFails: accepted },
      { name: '/api/scrape-job', send: (f) => post('/api/scrape-job', asA(f), { url: `http://127.0.0.1:9/${huge()}` }), expected: TOO_LARGE, standinFails: accepted },
      { name: '/api/analyze-screen', send: (f) => post('/api/analyze-screen', overlong(f), { screenshot: Buffer.from(huge()).toString('base64') }), expected: TOO_LARGE, standinFails: accepted },
      { name: '/api/detect-question', send: (f) => post('/api/detect-question', overlong(f), { transcript: huge() }), expected: TOO_LARGE, standinSkips: 'it would classify the whole text' },
      { name: '/api/generate-response', send: (f) => post('/api/generate-response', overlong(f), { transcription: huge(), conversation_history: [] }), expected: TOO_LARGE, standinSkips: 'it would stream the whole text back in 5-byte chunks' },
      // Last: the stand-in starts a session with it, which ends the running one.
      { name: '/api/session-start', send: (f) => post('/api/session-start', asA(f), { ...startBody('full'), company: huge() }), expected: TOO_LARGE, standinFails: accepted },
    ],
    fixture,
    (f) => [f.a],
  ));
