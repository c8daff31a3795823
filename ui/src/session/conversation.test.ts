// Two people talking: the interviewer on system audio, the candidate on the microphone, with
// the real live session (detector, answers, screen analysis) behind the page's bridge and a
// backend whose answers take seconds to stream. Each case is a timed conversation; what counts
// is which chips appear and which answers stream to their end or are aborted.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../config';
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import { captureConsole, installFakeBridge, jsonResponse, type FakeBridge, type Handler } from '../test/fakeBridge';
import { CUT_OFF_MARK } from '../answers/answerSlot';
import { closeLiveSession, configureLiveSession, liveViewStore, openLiveSession, type LiveSession } from './liveSession';
import { pageParts } from './liveParts';
import { isUnfinished } from '../detection/patterns';

vi.mock('../shell/transparency', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../shell/transparency')>()),
  forceTransparentBackground: vi.fn(),
}));

const START = new Date('2026-12-16T10:00:00Z').getTime();
const CHUNK_MS = 500;
const CHUNKS = 8; // an answer streams for 4 s

type Stream = 'sys' | 'mic';
type Event = { at: number; stream: Stream; text: string; isFinal: boolean; speechFinal: boolean };

/**
 * One utterance as the recognition service reports it: growing interim results every 300 ms
 * while the words come (one every 250 ms), then the final segment with speech_final.
 */
function say(stream: Stream, at: number, text: string): Event[] {
  const words = text.split(' ');
  const events: Event[] = [];
  for (let t = 0; t < words.length * 250; t += 300) {
    const heard = words.slice(0, Math.max(1, Math.floor(t / 250))).join(' ');
    events.push({ at: at + t, stream, text: heard, isFinal: false, speechFinal: false });
  }
  events.push({ at: at + words.length * 250, stream, text, isFinal: true, speechFinal: true });
  return events;
}

/** When an utterance said at `at` ends. */
const endOf = (at: number, text: string) => at + text.split(' ').length * 250;

type Outcome = 'complete' | 'aborted' | 'streaming';

interface Backend {
  answers: { question: string; outcome: Outcome }[];
  classified: string[];
  analyses: Outcome[];
  stall: boolean;
}

/** A streamed body of CHUNKS chunks, CHUNK_MS apart, that records how it ended. */
function streamed(record: { outcome: Outcome }, text: string, stall: boolean): Response {
  const enc = new TextEncoder();
  let sent = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const body = new ReadableStream<Uint8Array>({
    start(ctrl) {
      const next = () => {
        ctrl.enqueue(enc.encode(`${text} part ${sent + 1}. `));
        sent++;
        if (stall && sent === 1) return;
        if (sent === CHUNKS) {
          record.outcome = 'complete';
          ctrl.close();
        } else timer = setTimeout(next, CHUNK_MS);
      };
      timer = setTimeout(next, CHUNK_MS);
    },
    cancel() {
      clearTimeout(timer);
      record.outcome = 'aborted';
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });
}

function installBackend(): Backend {
  const backend: Backend = { answers: [], classified: [], analyses: [], stall: false };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.replace(settings.apiBaseUrl, '');
      const body = JSON.parse(String(init.body ?? '{}')) as Record<string, unknown>;
      if (path === '/api/detect-question') {
        // As a real classifier: small talk and a question cut off mid-sentence are no questions.
        const transcript = String(body.transcript);
        backend.classified.push(transcript);
        const isQuestion = transcript.trim().endsWith('?') && !/hear me/i.test(transcript) && !isUnfinished(transcript);
        return jsonResponse({ isQuestion, question: isQuestion ? transcript : '' });
      }
      const record = { outcome: 'streaming' as Outcome };
      const onAbort = () => {
        if (record.outcome === 'streaming') record.outcome = 'aborted';
      };
      init.signal?.addEventListener('abort', onAbort);
      if (path === '/api/generate-response') {
        const question = String(body.transcription);
        backend.answers.push(Object.assign(record, { question }));
        return streamed(record, 'Answer', backend.stall);
      }
      if (path === '/api/analyze-screen') {
        backend.analyses.push(record.outcome);
        const at = backend.analyses.length - 1;
        const tracked = {
          get outcome() {
            return record.outcome;
          },
          set outcome(o: Outcome) {
            record.outcome = o;
            backend.analyses[at] = o;
          },
        };
        return streamed(tracked, 'Analysis', backend.stall);
      }
      throw new TypeError(`unexpected request ${path}`);
    }),
  );
  return backend;
}

interface Live {
  bridge: FakeBridge;
  backend: Backend;
  session: LiveSession;
  /** Every chip text ever added, in order. */
  chips: string[];
  play(events: Event[], until: number): Promise<void>;
}

async function startConversation(
  options: { systemAudio?: boolean; handlers?: Record<string, Handler>; endSession?: () => Promise<void> } = {},
): Promise<Live> {
  captureConsole();
  const bridge = installFakeBridge({
    set_deepgram_key: () => null,
    start_mic_capture: () => null,
    stop_mic_capture: () => null,
    start_system_audio: () => null,
    stop_system_audio: () => null,
    capture_screen: () => 'SHOT',
    copy_to_clipboard: () => null,
    ...options.handlers,
  });
  const backend = installBackend();
  configureLiveSession({
    ...pageParts,
    endSession: options.endSession ?? (async () => audioStore.getState().resetAudioState()),
  });
  const systemAudio = options.systemAudio ?? true;
  sessionStore.setState({
    sessionType: 'full',
    credits: 5,
    appSessionId: 's-1',
    sessionStatus: 'active',
    deepgramTempKey: systemAudio ? 'dg-1' : null,
    autoGenerate: true,
    saveTranscript: true,
  });
  const session = openLiveSession();
  await vi.advanceTimersByTimeAsync(0);
  await session.audio.toggleMic();
  const chips: string[] = [];
  audioStore.subscribe((s, prev) => {
    for (const q of s.detectedQuestions) if (!prev.detectedQuestions.includes(q)) chips.push(q.text);
  });
  const play = async (events: Event[], until: number) => {
    for (const e of [...events].sort((a, b) => a.at - b.at)) {
      await vi.advanceTimersByTimeAsync(Math.max(0, e.at - (Date.now() - START)));
      bridge.emit(e.stream === 'sys' ? 'system-transcript' : 'transcript', {
        text: e.text,
        is_final: e.isFinal,
        speech_final: e.speechFinal,
        confidence: 0.9,
      });
    }
    await vi.advanceTimersByTimeAsync(Math.max(0, until - (Date.now() - START)));
  };
  return { bridge, backend, session, chips, play };
}

beforeEach(() => {
  vi.useFakeTimers({ now: START });
});

afterEach(() => {
  closeLiveSession();
});

const TELL = 'Tell me about a project you led.';
const TASKY =
  "Sure. At Acme I built the payment service, we had to scale it to ten servers, I would check the input first and reverse the list of retries, then we added a queue.";

describe('a conversation', () => {
  it.each<{
    name: string;
    events: Event[];
    chips: string[];
    answers: [string, Outcome][];
    /** The questions in the history, when not those of the completed answers. */
    history?: string[];
    systemAudio?: boolean;
  }>([
    ...[300, 1_000, 5_000].map((delay) => ({
      name: `the candidate answers ${delay} ms after the question, full of task words`,
      events: [...say('sys', 0, TELL), ...say('mic', endOf(0, TELL) + delay, TASKY)],
      chips: [TELL],
      answers: [[TELL, 'complete']] as [string, Outcome][],
    })),
    {
      name: 'a closing remark after the chip leaves it and its answer alone',
      events: [...say('sys', 0, TELL), ...say('sys', endOf(0, TELL) + 1_000, 'Take your time.')],
      chips: [TELL],
      answers: [[TELL, 'complete']],
    },
    {
      name: 'a closing remark before the question was taken is left out of it',
      events: [...say('sys', 0, TELL), ...say('sys', endOf(0, TELL) + 100, 'No rush, take your time.')],
      chips: [TELL],
      answers: [[TELL, 'complete']],
    },
    {
      name: 'a real follow-up within 6 s joins the question and takes over its answer',
      events: [
        ...say('sys', 0, TELL),
        ...say('mic', endOf(0, TELL) + 400, 'Sure, I led the billing rewrite.'),
        ...say('sys', endOf(0, TELL) + 3_500, 'And how did you measure it?'),
      ],
      chips: [TELL, `${TELL} And how did you measure it?`],
      // The first answer was complete when the follow-up came: it leaves the history.
      answers: [
        [TELL, 'complete'],
        [`${TELL} And how did you measure it?`, 'complete'],
      ],
      history: [`${TELL} And how did you measure it?`],
    },
    {
      name: 'a follow-up while the answer still streams aborts it',
      events: [
        ...say('sys', 0, 'How do you test it?'),
        ...say('sys', endOf(0, 'How do you test it?') + 1_000, 'And what about flaky tests?'),
      ],
      chips: ['How do you test it?', 'How do you test it? And what about flaky tests?'],
      answers: [
        ['How do you test it?', 'aborted'],
        ['How do you test it? And what about flaky tests?', 'complete'],
      ],
    },
    {
      name: 'small talk followed by a question within 8 s',
      events: [...say('sys', 0, 'Hi, can you hear me okay?'), ...say('sys', 4_000, 'Great. Tell me about yourself.')],
      chips: ['Great. Tell me about yourself.'],
      answers: [['Great. Tell me about yourself.', 'complete']],
    },
    {
      name: 'a question split by a pause on a dangling word, the candidate murmuring in between',
      events: [
        ...say('sys', 0, 'What about'),
        ...say('mic', endOf(0, 'What about') + 600, 'Mm-hmm.'),
        ...say('sys', endOf(0, 'What about') + 1_500, 'scaling it to ten servers?'),
      ],
      chips: ['What about scaling it to ten servers?'],
      answers: [['What about scaling it to ten servers?', 'complete']],
    },
    {
      name: "the interviewer's lead-in joins the question that follows it",
      events: [
        ...say('sys', 0, 'So for the payment service you built'),
        ...say('sys', endOf(0, 'So for the payment service you built') + 1_600, 'how would you scale it to ten servers?'),
      ],
      chips: ['So for the payment service you built how would you scale it to ten servers?'],
      answers: [['So for the payment service you built how would you scale it to ten servers?', 'complete']],
    },
    {
      name: 'what the interviewer said before the candidate spoke does not join the next question',
      events: [
        ...say('sys', 0, 'That sounds like a big project.'),
        ...say('mic', 2_500, 'It was.'),
        ...say('sys', 5_000, 'Why did you leave?'),
      ],
      chips: ['Why did you leave?'],
      answers: [['Why did you leave?', 'complete']],
    },
    {
      name: 'a literal repeat 3 s later is the same question',
      events: [...say('sys', 0, 'Tell me about yourself.'), ...say('sys', 3_000, 'Tell me about yourself.')],
      chips: ['Tell me about yourself.'],
      answers: [['Tell me about yourself.', 'complete']],
    },
    ...['Design.', 'Design'].map((text) => ({
      name: `"${text}" alone is unfinished`,
      events: say('sys', 0, text),
      chips: [],
      answers: [],
    })),
    {
      name: 'without system audio the microphone raises the questions',
      systemAudio: false,
      events: say('mic', 0, 'How would you design a rate limiter?'),
      chips: ['How would you design a rate limiter?'],
      answers: [['How would you design a rate limiter?', 'complete']],
    },
    {
      name: "the microphone hearing the speakers neither withdraws nor answers the interviewer's question",
      events: [...say('sys', 0, TELL), ...say('mic', 350, TELL)],
      chips: [TELL],
      answers: [[TELL, 'complete']],
    },
  ])('$name', async ({ events, chips, answers, history, systemAudio }) => {
    const live = await startConversation({ systemAudio });
    await live.play(events, 30_000);
    expect(live.chips).toEqual(chips);
    expect(live.backend.answers.map((a) => [a.question, a.outcome])).toEqual(answers);
    const kept = history ?? answers.filter(([, o]) => o === 'complete').map(([q]) => q);
    expect(audioStore.getState().qaHistory.map((e) => e.question)).toEqual(kept);
    expect(audioStore.getState().isGenerating).toBe(false);
  });

  it('shows the same words on both streams once in the transcript', async () => {
    const live = await startConversation();
    await live.play(
      [
        ...say('sys', 0, 'Tell me about yourself.'),
        ...say('mic', 300, 'Tell me about yourself.'),
        ...say('mic', 3_000, 'I have been at Acme for five years.'),
        ...say('sys', 3_200, 'I have been at Acme for five years.'),
      ],
      10_000,
    );
    expect(audioStore.getState().transcription).toBe('Tell me about yourself. I have been at Acme for five years.');
  });

  it('a new question aborts a running screen follow-up; generating follows the new answer', async () => {
    const live = await startConversation();
    audioStore.setState({ screenContext: 'A coding task', screenAnalyzeState: 'active' });
    await live.play([...say('sys', 0, 'How would you sort it?'), ...say('mic', 1_500, 'With a merge sort.')], 3_000);
    expect(live.backend.answers).toEqual([{ question: 'How would you sort it?', outcome: 'streaming' }]);
    await live.play(say('sys', 3_000, 'What is the complexity?'), 4_500);
    expect(live.backend.answers.map((a) => a.outcome)).toEqual(['aborted', 'streaming']);
    expect(audioStore.getState()).toMatchObject({ isGenerating: true, currentQuestion: 'What is the complexity?' });
    await live.play([], 20_000);
    expect(audioStore.getState()).toMatchObject({ isGenerating: false, currentQuestion: 'What is the complexity?' });
    expect(audioStore.getState().qaHistory.map((e) => e.question)).toEqual(['What is the complexity?']);
  });

  it('a question detected during a screen analysis leaves the analysis running and waits as a chip', async () => {
    const live = await startConversation();
    void live.session.analyzeScreen();
    await live.play(say('sys', 500, 'Write a function that merges two lists.'), 3_500);
    expect(live.chips).toEqual(['Write a function that merges two lists.']);
    expect(live.backend.answers).toEqual([]);
    await live.play([], 10_000);
    expect(live.backend.analyses).toEqual(['complete']);
    expect(audioStore.getState().screenAnalyzeState).toBe('active');
  });

  it('"AI Answer" during an analysis gives the analysis up and leaves no screen context', async () => {
    const live = await startConversation();
    audioStore.setState({ screenContext: 'Earlier analysis', screenAnalyzeState: 'active' });
    void live.session.analyzeScreen();
    await vi.advanceTimersByTimeAsync(1_200);
    audioStore.getState().setTranscription('Tell me about a bug you fixed.');
    live.session.aiAnswer();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(live.backend.analyses).toEqual(['aborted']);
    expect(live.backend.answers.map((a) => [a.question, a.outcome])).toEqual([['Tell me about a bug you fixed.', 'complete']]);
    expect(audioStore.getState()).toMatchObject({ screenAnalyzeState: 'idle', screenContext: null, isGenerating: false });
  });
});

describe('the answer panel while an answer streams', () => {
  it('always shows the question of the answer shown, whatever the user navigates or clears', async () => {
    const live = await startConversation();
    const entry = (i: number) => ({ question: `Q${i}?`, answer: `A${i}.`, time: '10:00 AM' });
    audioStore.setState({ qaHistory: [entry(1), entry(2)], currentQAIndex: 1 });
    const shown = () => [audioStore.getState().currentQuestion, audioStore.getState().aiResponse];
    void live.session.answer('Q3?');
    await vi.advanceTimersByTimeAsync(1_100);
    expect(shown()).toEqual(['Q3?', 'Answer part 1. Answer part 2. ']);

    audioStore.getState().navigateQA('prev');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(shown()).toEqual(['Q2?', 'A2.']);
    audioStore.getState().navigateQA('prev');
    expect(shown()).toEqual(['Q1?', 'A1.']);
    audioStore.getState().navigateQA('next');
    audioStore.getState().navigateQA('next');
    expect(shown()).toEqual(['Q3?', 'Answer part 1. Answer part 2. Answer part 3. Answer part 4. ']);
    expect(audioStore.getState().isGenerating).toBe(true);

    audioStore.getState().clearShownAnswer();
    await vi.advanceTimersByTimeAsync(500);
    expect(shown()).toEqual(['', '']);
    audioStore.getState().navigateQA('prev');
    expect(shown()).toEqual(['Q2?', 'A2.']);
    await vi.advanceTimersByTimeAsync(5_000);
    // The answer ended while the user read another one: it joins the history, the panel stays.
    expect(shown()).toEqual(['Q2?', 'A2.']);
    expect(audioStore.getState().qaHistory.map((e) => e.question)).toEqual(['Q1?', 'Q2?', 'Q3?']);
    audioStore.getState().navigateQA('next');
    expect(shown()).toEqual(['Q3?', expect.stringMatching(/^Answer part 1\..*part 8\. $/)]);
  });

  it('ends a stalled body after 20 s with an error, and the analysis leaves "capturing"', async () => {
    const live = await startConversation();
    live.backend.stall = true;
    void live.session.answer('Why Rust?');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(audioStore.getState().isGenerating).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(audioStore.getState()).toMatchObject({
      isGenerating: false,
      aiResponse: 'Error: The server stopped sending the answer (nothing for 20 s)',
    });
    expect(live.backend.answers[0]?.outcome).toBe('aborted');

    void live.session.analyzeScreen();
    await vi.advanceTimersByTimeAsync(22_000);
    expect(audioStore.getState()).toMatchObject({ screenAnalyzeState: 'error', isGenerating: false });
  });
});

describe('ending the session', () => {
  it.each([
    ['an analysis', (l: Live) => l.session.analyzeScreen()],
    [
      'a screen follow-up',
      (l: Live) => {
        audioStore.setState({ screenContext: 'ctx', screenAnalyzeState: 'active' });
        return l.session.answer('How would you sort it?');
      },
    ],
  ])('aborts %s in flight; nothing reaches the next session', async (_, begin) => {
    const live = await startConversation();
    void begin(live);
    await vi.advanceTimersByTimeAsync(1_200);
    await live.session.end();
    await vi.advanceTimersByTimeAsync(10_000);
    expect([...live.backend.answers.map((a) => a.outcome), ...live.backend.analyses]).toEqual(['aborted']);
    expect(audioStore.getState()).toMatchObject({
      aiResponse: '',
      currentQuestion: '',
      isGenerating: false,
      qaHistory: [],
      screenContext: null,
      screenAnalyzeState: 'idle',
    });
  });

  it('undoes a capture start and a screenshot that complete after the end', async () => {
    let finishStart!: () => void;
    let finishShot!: (shot: string) => void;
    const live = await startConversation({
      handlers: {
        start_system_audio: () => new Promise<null>((r) => void (finishStart = () => r(null))),
        capture_screen: () => new Promise<string>((r) => void (finishShot = r)),
      },
    });
    expect(audioStore.getState().isSystemAudioActive).toBe(false);
    void live.session.analyzeScreen();
    await vi.advanceTimersByTimeAsync(100);
    await live.session.end();
    finishStart();
    finishShot('SHOT');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(live.bridge.callsOf('stop_system_audio')).toHaveLength(1);
    expect(live.backend.analyses).toEqual([]);
    expect(audioStore.getState()).toMatchObject({
      isSystemAudioActive: false,
      lastScreenshot: null,
      screenAnalyzeState: 'idle',
    });
  });
});

describe('the end of a session', () => {
  it('stops the captures at the click, shows that it is ending, and keeps a streaming answer as cut off', async () => {
    let release!: () => void;
    const live = await startConversation({
      endSession: () =>
        new Promise<void>((r) => {
          release = () => {
            audioStore.getState().resetAudioState();
            r();
          };
        }),
    });
    void live.session.answer('Why Rust?');
    await vi.advanceTimersByTimeAsync(1_100);
    const ended = live.session.end();
    await vi.advanceTimersByTimeAsync(0);
    expect(live.bridge.callsOf('stop_mic_capture')).toHaveLength(1);
    expect(live.bridge.callsOf('stop_system_audio')).toHaveLength(1);
    expect(liveViewStore.getState().ending).toBe(true);
    const copied = String(live.bridge.callsOf('copy_to_clipboard')[0]?.text);
    expect(copied).toBe(`Q1: Why Rust?\nA1: Answer part 1. Answer part 2.${CUT_OFF_MARK}`);
    release();
    await ended;
    expect(liveViewStore.getState()).toMatchObject({ ending: false, session: null });
  });
});
