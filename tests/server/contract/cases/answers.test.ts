// The classifier's verdict, and the answers and screen analyses that stream back as plain UTF-8
// text, read by the page's own reader.
import { apiPost, readStreamedText, setSessionToken } from '../../../../ui/src/api/client';
import { conversationHistory } from '../../../../ui/src/answers/ResponseGenerator';
import { withoutEmpty } from '../../../../ui/src/answers/streaming';
import { recentContext } from '../../../../ui/src/detection/QuestionDetector';
import type { QAEntry } from '../../../../ui/src/stores/types';
import { accounts, onStandins } from '../accounts';
import { readStream, screenshot, startWithPage } from '../flows';
import { signIn, wrongFields } from '../harness';

const history: QAEntry[] = [
  { question: 'Why robots?', answer: 'Because they move — literally.', time: '10:00' },
  { question: 'What did you ship in 東京?', answer: 'The telemetry pipeline 🚀', time: '10:02' },
];

const QUESTION = 'How did Zoë’s team cut the 東京 deploy time — and by how much? 🚀';

// A body of each streamed request as the page builds it.
const streamed = [
  [
    '/api/generate-response',
    {
      transcription: QUESTION,
      conversation_history: conversationHistory(history),
      ...withoutEmpty({
        company: 'Northwind Robotics',
        resume_summary: 'Zoë Ångström — platform engineer.\nCut deploy time from 40 to 6 minutes.',
        jd_summary: 'Keep the robots’ telemetry services fast.',
        extra_instructions: '',
        recent_transcript: `Interviewer: ${QUESTION}`,
      }),
    },
  ],
  ['/api/generate-response', { transcription: QUESTION, conversation_history: [], screen_context: 'The screen reads:\n> Reverse a linked list' }],
  ['/api/analyze-screen', { screenshot, ...withoutEmpty({ previousContext: null, jobDescription: 'Platform engineer', instructions: '' }) }],
] as const;

describe('POST /api/detect-question', () => {
  it.each([
    ['a question with context', { transcript: 'So, tell me about a time you disagreed with your manager?', recent_context: recentContext(history) }],
    ['small talk', { transcript: 'Okay, great, thanks.' }],
  ])('%s: the verdict has the types the page reads', async (_, body) => {
    signIn(await accounts.signedInUser(1));
    const res = await apiPost('/api/detect-question', body);
    expect(res.status).toBe(200);
    const verdict = (await res.json()) as { isQuestion?: unknown; question?: unknown };
    expect(typeof verdict.isQuestion).toBe('boolean');
    if (verdict.isQuestion) expect(wrongFields(verdict, { question: 'string' })).toEqual([]);
  });
});

describe('streamed answers', () => {
  it.each(streamed)('%s streams plain UTF-8 text in several chunks that the page assembles intact', async (path, body) => {
    const a = await accounts.signedInUser(2);
    const s = await startWithPage(a);
    // As in a session: the session token identifies the page.
    setSessionToken(s.token);
    const got = await readStream(path, body);
    expect(got.status).toBe(200);
    expect(got.contentType).toMatch(/^text\/plain\b/i);
    expect(got.contentType ?? '').toMatch(/charset=utf-8/i);
    expect(got.updates.length).toBeGreaterThan(1);
    expect(got.text).toMatch(/\S/);
    expect(got.text).toBe(got.whole);
    expect(got.text).not.toContain('\uFFFD');
    expect(got.updates.at(-1)).toBe(got.text);
    // Each update is the text so far: it only grows.
    got.updates.forEach((t, i) => expect(t.startsWith(got.updates[i - 1] ?? '')).toBe(true));
  });

  // The stand-in quotes the question in 5-byte chunks, so its characters are split between
  // chunks for sure; a real answer's chunks may or may not split one (the case above holds then).
  it.runIf(onStandins)('a character split between two chunks reaches the page whole', async () => {
    signIn(await accounts.signedInUser(1));
    const got = await readStream('/api/generate-response', { transcription: QUESTION, conversation_history: [] });
    // A chunk that starts with a continuation byte (10xxxxxx) carries the rest of a character.
    expect(got.chunks.slice(1).some((c) => ((c[0] ?? 0) & 0xc0) === 0x80)).toBe(true);
    expect(got.text).toBe(got.whole);
    expect(got.text).toContain('東京');
    expect(got.text).toContain('🚀');
  });

  it.each([
    ['/api/generate-response', { conversation_history: [] }],
    ['/api/analyze-screen', { screenshot: Buffer.from('not a jpeg').toString('base64') }],
  ])('a refused %s reaches the page as a failure with the status and a text', async (path, body) => {
    signIn(await accounts.signedInUser(1));
    const res = await apiPost(path, body);
    const failed = vi.fn();
    await expect(readStreamedText(res, () => undefined, undefined, failed)).rejects.toThrow(/\S/);
    expect(failed).toHaveBeenCalledWith(400, expect.any(String));
  });
});
