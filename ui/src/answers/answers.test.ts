import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../config';
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import type { QAEntry } from '../stores/types';
import { captureConsole, jsonResponse } from '../test/fakeBridge';
import { AnswerSlot, CUT_OFF_MARK } from './answerSlot';
import { ResponseGenerator } from './ResponseGenerator';
import { SCREEN_ANALYSIS_QUESTION, ScreenAnalysis } from './ScreenAnalysis';
import { queuedMessageCount, resetLifecycle, startSession, type TranscriptMessage } from '../lifecycle/sessionLifecycle';

// Its 50 ms repaint timer would outlive this file's test environment.
vi.mock('../shell/transparency', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../shell/transparency')>()),
  forceTransparentBackground: vi.fn(),
}));

/** A streamed body whose chunks the test pushes one by one. */
function pushStream() {
  let ctrl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (ctrl = c) });
  const enc = new TextEncoder();
  return {
    response: new Response(body, { status: 200, headers: { 'Content-Type': 'text/plain; charset=utf-8' } }),
    push: (text: string) => ctrl.enqueue(enc.encode(text)),
    end: () => ctrl.close(),
  };
}

type Reply = Response | (() => Response);

/** fetch answering the queued replies in order; every request body is kept. */
function backend(...replies: Reply[]) {
  const bodies: { path: string; body: Record<string, unknown> }[] = [];
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    bodies.push({ path: url.replace(settings.apiBaseUrl, ''), body: JSON.parse(String(init.body)) });
    const next = replies.shift();
    if (!next) throw new TypeError('no reply queued');
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    return typeof next === 'function' ? next() : next;
  });
  vi.stubGlobal('fetch', fetchMock);
  return { bodies, fetchMock };
}

const text = (t: string, status = 200) => new Response(t, { status });
const flush = () => new Promise((r) => setTimeout(r, 0));
const entry = (i: number): QAEntry => ({ question: `Q${i}`, answer: `A${i}`, time: '10:00 AM' });

function generator() {
  const queued: TranscriptMessage[] = [];
  return { gen: new ResponseGenerator({ queueTranscriptMessage: (m) => queued.push(m) }), queued };
}

beforeEach(() => {
  sessionStore.setState({
    company: 'Acme',
    jobDesc: 'Build payment services.',
    instructions: '',
    toneProfile: { style: 'concise' },
    selectedResume: { id: 'r1', name: 'cv.txt', size: 10, content: 'Ada, engineer', uploadedAt: '', isDefault: true },
  });
});

describe('ResponseGenerator', () => {
  it.each([
    [0, []],
    [2, [{ question: 'Q1', answer: 'A1' }, { question: 'Q2', answer: 'A2' }]],
    [
      6,
      [{ question: 'Q2' }, { question: 'Q3' }, { question: 'Q4' }, { question: 'Q5', answer: 'A5' }, { question: 'Q6', answer: 'A6' }],
    ],
  ])('sends the history of %i entries as the last five, two of them answered', async (n, expected) => {
    const { bodies } = backend(text('ok'));
    audioStore.setState({ qaHistory: Array.from({ length: n }, (_, i) => entry(i + 1)) });
    await generator().gen.generateResponse('Why Acme?');
    expect(bodies[0]?.body.conversation_history).toEqual(expected);
  });

  it('sends the last 500 characters of the transcript and leaves empty fields out', async () => {
    const { bodies } = backend(text('one'), text('two'));
    const transcript = 'x'.repeat(1_500) + 'y'.repeat(500);
    audioStore.setState({ transcription: transcript });
    const { gen } = generator();
    await gen.generateResponse('Why Acme?');
    expect(bodies[0]?.body).toEqual({
      transcription: 'Why Acme?',
      conversation_history: [],
      company: 'Acme',
      resume_summary: 'Ada, engineer',
      jd_summary: 'Build payment services.',
      tone_profile: { style: 'concise' },
      recent_transcript: 'y'.repeat(500),
    });

    audioStore.setState({ transcription: '', currentQuestion: '' });
    sessionStore.setState({ company: '', selectedResume: null, toneProfile: null });
    await gen.generateResponse('Why?');
    expect(Object.keys(bodies[1]?.body ?? {})).toEqual(['transcription', 'conversation_history', 'jd_summary']);
  });

  it('falls back to the current question, then the transcript, and does nothing without either', async () => {
    const { bodies } = backend(text('a'), text('b'));
    const { gen } = generator();
    audioStore.setState({ currentQuestion: 'Shown question', transcription: 'Whole transcript' });
    await gen.generateResponse();
    audioStore.setState({ currentQuestion: '' });
    await gen.generateResponse();
    audioStore.setState({ currentQuestion: '', transcription: '' });
    await gen.generateResponse();
    expect(bodies.map((b) => b.body.transcription)).toEqual(['Shown question', 'Whole transcript']);
  });

  it('shows the answer after every chunk, then records it and queues both messages', async () => {
    const log = captureConsole();
    const stream = pushStream();
    backend(stream.response);
    const { gen, queued } = generator();
    const done = gen.generateResponse('Why Acme?');
    await flush();
    expect(audioStore.getState()).toMatchObject({ isGenerating: true, currentQuestion: 'Why Acme?', aiResponse: '' });

    stream.push('Because ');
    await vi.waitFor(() => expect(audioStore.getState().aiResponse).toBe('Because '));
    stream.push('payments ');
    await vi.waitFor(() => expect(audioStore.getState().aiResponse).toBe('Because payments '));
    expect(queued).toEqual([]);
    stream.push('matter.');
    stream.end();
    await done;

    const s = audioStore.getState();
    expect(s.isGenerating).toBe(false);
    expect(s.qaHistory).toEqual([{ question: 'Why Acme?', answer: 'Because payments matter.', time: expect.stringMatching(/^\d\d:\d\d [AP]M$/) }]);
    expect(s.currentQAIndex).toBe(0);
    expect(queued).toEqual([
      { role: 'interviewer', content: 'Why Acme?', question_detected: true },
      { role: 'ai_response', content: 'Because payments matter.' },
    ]);
    expect(log.lines().some((l) => /^\[generateResponse\] TTFB: \d+ms, status: 200$/.test(l))).toBe(true);
    expect(log.lines().some((l) => /^\[generateResponse\] Complete in \d+ms, 24 chars$/.test(l))).toBe(true);
  });

  it('a newer question aborts the streaming one: no entry, no message, the panel starts over', async () => {
    const first = pushStream();
    const second = pushStream();
    backend(first.response, second.response);
    const { gen, queued } = generator();
    const one = gen.generateResponse('First?');
    first.push('Half of the first');
    await vi.waitFor(() => expect(audioStore.getState().aiResponse).toBe('Half of the first'));

    const two = gen.generateResponse('Second?');
    expect(audioStore.getState()).toMatchObject({ currentQuestion: 'Second?', aiResponse: '', isGenerating: true });
    first.push(' and late chunks');
    await one;
    expect(audioStore.getState()).toMatchObject({ aiResponse: '', isGenerating: true });

    second.push('Second answer');
    second.end();
    await two;
    const s = audioStore.getState();
    expect(s.qaHistory.map((e) => e.question)).toEqual(['Second?']);
    expect(s).toMatchObject({ aiResponse: 'Second answer', isGenerating: false });
    expect(queued.map((m) => m.content)).toEqual(['Second?', 'Second answer']);
  });

  it('an abort before the headers leaves no trace either', async () => {
    const log = captureConsole();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      await held;
      if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
      return text('second');
    });
    vi.stubGlobal('fetch', fetchMock);
    const { gen, queued } = generator();
    const one = gen.generateResponse('First?');
    await flush();
    const two = gen.generateResponse('Second?');
    release();
    await Promise.all([one, two]);
    expect(audioStore.getState().qaHistory.map((e) => e.answer)).toEqual(['second']);
    expect(queued).toHaveLength(2);
    expect(log.lines().filter((l) => l.includes('TTFB'))).toHaveLength(1);
    expect(log.has('[generateResponse] Error:')).toBe(false);
  });

  it.each([
    ['an empty body', text('', 500), 'Error: Server returned 500', 'Server error 500:'],
    ['a body', text('model overloaded', 503), 'Error: model overloaded', 'Server error 503: model overloaded'],
  ])('a failure status with %s is logged with its body and shown', async (_, reply, shown, logged) => {
    const log = captureConsole();
    backend(reply);
    const { gen, queued } = generator();
    await gen.generateResponse('Why?');
    const s = audioStore.getState();
    expect(s).toMatchObject({ aiResponse: shown, isGenerating: false, qaHistory: [] });
    expect(queued).toEqual([]);
    expect(log.has(`[generateResponse] ${logged}`)).toBe(true);
    expect(log.has('[generateResponse] Error:')).toBe(true);
  });

  it('queues through the session lifecycle by default, only while a session runs', async () => {
    backend(text('one'), jsonResponse({ session_id: 'sess-1', session_token: 'st-1' }), text('two'));
    const before = queuedMessageCount();
    await new ResponseGenerator().generateResponse('Without a session?');
    expect(queuedMessageCount()).toBe(before);
    expect(await startSession()).toBe(true);
    await new ResponseGenerator().generateResponse('With a session?');
    expect(queuedMessageCount()).toBe(before + 2);
    resetLifecycle();
  });

  it('a network failure shows its message', async () => {
    captureConsole();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await generator().gen.generateResponse('Why?');
    expect(audioStore.getState().aiResponse).toBe('Error: Failed to fetch');
  });
});

describe('ScreenAnalysis', () => {
  function screen(shots: (string | null)[] = ['SHOT1', 'SHOT2']) {
    const generateResponse = vi.fn(async () => undefined);
    const stopMic = vi.fn(async () => {
      throw new Error('mic already off');
    });
    const captureScreen = vi.fn(async () => shots.shift() ?? null);
    const slot = new AnswerSlot(() => undefined);
    return { sa: new ScreenAnalysis({ generateResponse, stopMic, captureScreen, slot }), generateResponse, stopMic, captureScreen };
  }

  it('analyses, keeps the analysis as context, and sends it along with the next capture', async () => {
    const log = captureConsole();
    sessionStore.setState({ instructions: 'Be brief' });
    const { bodies } = backend(text('First analysis'), text('Second analysis'));
    audioStore.setState({ transcription: 'old words', isMicActive: true });
    const { sa, stopMic } = screen();

    await sa.captureAndAnalyzeScreen();
    expect(stopMic).toHaveBeenCalled();
    expect(log.has('[screen] stopMic error (non-fatal): mic already off')).toBe(true);
    let s = audioStore.getState();
    expect(s).toMatchObject({
      transcription: '',
      screenAnalyzeState: 'active',
      screenContext: 'First analysis',
      lastScreenshot: 'SHOT1',
      aiResponse: 'First analysis',
      isGenerating: false,
    });
    expect(s.qaHistory[0]).toMatchObject({ question: SCREEN_ANALYSIS_QUESTION, answer: 'First analysis' });
    expect(sa.hasScreenContext).toBe(true);

    await sa.captureAndAnalyzeScreen();
    s = audioStore.getState();
    expect(s.screenContext).toBe('Second analysis');
    expect(bodies.map((b) => [b.path, b.body])).toEqual([
      ['/api/analyze-screen', { screenshot: 'SHOT1', resumeContent: 'Ada, engineer', jobDescription: 'Build payment services.', instructions: 'Be brief' }],
      [
        '/api/analyze-screen',
        { screenshot: 'SHOT2', previousContext: 'First analysis', resumeContent: 'Ada, engineer', jobDescription: 'Build payment services.', instructions: 'Be brief' },
      ],
    ]);
  });

  it('a capture that yields nothing ends in "error" and leaves the previous answer', async () => {
    captureConsole();
    const { bodies } = backend();
    audioStore.setState({ currentQuestion: 'Earlier?', aiResponse: 'Earlier answer' });
    const { sa } = screen([null]);
    await sa.captureAndAnalyzeScreen();
    expect(audioStore.getState()).toMatchObject({ screenAnalyzeState: 'error', aiResponse: 'Earlier answer', isGenerating: false });
    expect(bodies).toEqual([]);
  });

  it('a failed analysis is shown and logged', async () => {
    const log = captureConsole();
    backend(text('', 502));
    const { sa } = screen();
    await sa.captureAndAnalyzeScreen();
    expect(audioStore.getState()).toMatchObject({ screenAnalyzeState: 'error', aiResponse: 'Error: Server returned 502', isGenerating: false });
    expect(log.has('[screen] Analysis failed: 502')).toBe(true);
    expect(log.has('[screen] Capture/analysis error:')).toBe(true);
  });

  it('follow-ups carry the screen context, an empty history, and queue no messages', async () => {
    const log = captureConsole();
    const { bodies } = backend(text('Use a heap.'));
    audioStore.setState({ screenContext: 'A coding task: top k', screenAnalyzeState: 'active', qaHistory: [entry(1)] });
    const { sa, generateResponse } = screen();
    await sa.generateWithScreenContext('How would you do it?');
    expect(generateResponse).not.toHaveBeenCalled();
    expect(bodies[0]?.body).toEqual({ transcription: 'How would you do it?', conversation_history: [], screen_context: 'A coding task: top k' });
    const s = audioStore.getState();
    expect(s.qaHistory.at(-1)).toMatchObject({ question: 'How would you do it?', answer: 'Use a heap.' });
    expect(s).toMatchObject({ aiResponse: 'Use a heap.', isGenerating: false });
    expect(log.lines().some((l) => /^\[screenFollowUp\] TTFB: \d+ms$/.test(l))).toBe(true);
    expect(log.lines().some((l) => /^\[screenFollowUp\] Complete in \d+ms, 11 chars$/.test(l))).toBe(true);
  });

  it('without a context a follow-up is a plain question, and clearing forgets the context', async () => {
    backend();
    audioStore.setState({ screenContext: 'ctx', lastScreenshot: 'SHOT', screenAnalyzeState: 'active' });
    const { sa, generateResponse } = screen();
    sa.clearScreenContext();
    expect(audioStore.getState()).toMatchObject({ screenContext: null, lastScreenshot: null, screenAnalyzeState: 'idle' });
    expect(sa.hasScreenContext).toBe(false);
    await sa.generateWithScreenContext('Why?');
    expect(generateResponse).toHaveBeenCalledWith('Why?', {});
  });

  it('a failed follow-up shows the server text', async () => {
    const log = captureConsole();
    backend(text('busy', 500));
    audioStore.setState({ screenContext: 'ctx', screenAnalyzeState: 'active' });
    await screen().sa.generateWithScreenContext('Why?');
    expect(audioStore.getState()).toMatchObject({ aiResponse: 'Error: busy', isGenerating: false });
    expect(log.has('[screenFollowUp] Server error: 500 busy')).toBe(true);
    expect(log.has('[screen] Follow-up error:')).toBe(true);
  });
});

describe('AnswerSlot at the end of a session', () => {
  it('keeps a question\'s answer as far as it came, marked as cut off; an analysis leaves nothing', () => {
    const queued: TranscriptMessage[] = [];
    const slot = new AnswerSlot((m) => queued.push(m));
    const analysis = slot.start(SCREEN_ANALYSIS_QUESTION);
    slot.update(analysis, 'Half an analysis');
    const answer = slot.start('Why Rust?', 0, {
      entry: true,
      messages: (q, a) => [
        { role: 'interviewer', content: q, question_detected: true },
        { role: 'ai_response', content: a },
      ],
    });
    slot.show(answer);
    slot.update(answer, 'Because it is');
    slot.close();
    expect(answer.signal.aborted).toBe(true);
    expect(audioStore.getState().qaHistory).toEqual([
      { question: 'Why Rust?', answer: `Because it is${CUT_OFF_MARK}`, time: expect.any(String) },
    ]);
    expect(queued.map((m) => m.content)).toEqual(['Why Rust?', `Because it is${CUT_OFF_MARK}`]);
    // Nothing starts after the end.
    expect(slot.start('Late?').signal.aborted).toBe(true);
  });
});
