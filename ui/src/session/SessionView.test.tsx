import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getValidAccessToken } from '../auth/credentials';
import { authStore, enterSignedInState, enterSignedOutState } from '../stores/authStore';
import { App } from '../components/App';
import { QuestionDetector } from '../detection/QuestionDetector';
import { audioStore } from '../stores/audioStore';
import { sessionStore } from '../stores/sessionStore';
import type { QAEntry } from '../stores/types';
import { uiStore } from '../stores/uiStore';
import { captureConsole, installFakeBridge, jsonResponse, tokenExpiringIn, type FakeBridge, type Handler } from '../test/fakeBridge';
import { closeLiveSession, configureLiveSession, SIGNED_OUT_NOTICE, type Answering } from './liveSession';
import { resizedBounds, type Edge } from './ResizeHandles';
import { formatTimer, outOfCreditsNotice } from './sessionClock';

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const seconds = (s: number) => flush(s * 1000);

/**
 * Moves the monotonic clock on by `s` seconds without running any timer, as a hidden page's
 * throttled timers would; the next tick then sees the whole stretch at once.
 */
let skipped = 0;
function skip(s: number): void {
  skipped += s * 1000;
}

interface Parts {
  question: (q: string) => void;
  answering: { [K in keyof Answering]: ReturnType<typeof vi.fn> };
  screenContext: boolean;
  endSession: ReturnType<typeof vi.fn>;
  processTranscript: ReturnType<typeof vi.spyOn>;
}

function fakeParts(): Parts {
  const p = {
    question: () => undefined,
    screenContext: false,
    endSession: vi.fn(async () => {
      // What the lifecycle does at its end.
      sessionStore.getState().resetRuntimeSession();
      audioStore.getState().resetAudioState();
    }),
  } as unknown as Parts;
  p.answering = {
    generateResponse: vi.fn(async () => undefined),
    generateWithScreenContext: vi.fn(async () => undefined),
    captureAndAnalyzeScreen: vi.fn(async () => undefined),
    clearScreenContext: vi.fn(() => {
      p.screenContext = false;
    }),
    hasScreenContext: vi.fn(() => p.screenContext),
    retract: vi.fn(),
    dispose: vi.fn(),
  };
  configureLiveSession({
    endSession: p.endSession,
    createDetector: (onQuestion) => {
      p.question = onQuestion;
      // The real detector, with a classifier that never finds a question.
      const detector = new QuestionDetector({ onQuestion, post: async () => jsonResponse({ isQuestion: false }) });
      p.processTranscript = vi.spyOn(detector, 'processTranscript');
      return detector;
    },
    createAnswering: () => p.answering as unknown as Answering,
  });
  return p;
}

const qa = (n: number): QAEntry => ({ question: `Question ${n}?`, answer: `Answer ${n}.`, time: '10:00 AM' });

async function startLive(
  session: { type?: 'free' | 'full'; credits?: number; key?: string | null } = {},
  handlers: Record<string, Handler> = {},
): Promise<{ bridge: FakeBridge; parts: Parts; clipboard: ReturnType<typeof vi.fn> }> {
  const clipboard = vi.fn((_text: unknown) => undefined);
  const bridge = installFakeBridge({
    copy_to_clipboard: (args) => clipboard(args?.text) ?? null,
    set_deepgram_key: () => null,
    start_mic_capture: () => null,
    stop_mic_capture: () => null,
    start_system_audio: () => null,
    stop_system_audio: () => null,
    'plugin:window|outer_position': () => ({ x: 100, y: 50 }),
    'plugin:window|outer_size': () => ({ width: 620, height: 520 }),
    'plugin:window|set_position': () => null,
    'plugin:window|set_size': () => null,
    ...handlers,
  });
  const parts = fakeParts();
  enterSignedInState(tokenExpiringIn(3600));
  sessionStore.setState({
    sessionType: session.type ?? 'full',
    credits: session.credits ?? 5,
    appSessionId: 's-1',
    sessionStatus: 'active',
    deepgramTempKey: session.key === undefined ? 'dg-1' : session.key,
  });
  uiStore.setState({ view: 'session' });
  render(<App />);
  await flush();
  return { bridge, parts, clipboard };
}

const count = (bridge: FakeBridge, cmd: string) => bridge.callsOf(cmd).length;

// Each case renders the whole page many times over; a loaded machine needs more than 5 s.
beforeEach(() => {
  vi.useFakeTimers();
  skipped = 0;
  const now = performance.now.bind(performance);
  vi.spyOn(performance, 'now').mockImplementation(() => now() + skipped);
});

afterEach(() => {
  closeLiveSession();
});

describe('session limits', { timeout: 20_000 }, () => {
  it('a free session ends at 10:00, puts the Q&A on the clipboard and returns to the setup', async () => {
    const { bridge, parts, clipboard } = await startLive({ type: 'free' });
    fireEvent.click(screen.getByRole('button', { name: 'Mic' }));
    await flush();
    act(() => {
      audioStore.getState().addQAToHistory(qa(1));
      audioStore.getState().addQAToHistory(qa(2));
    });

    skip(479);
    await seconds(1);
    expect(screen.getByText('2 minutes left')).toBeInTheDocument();
    skip(118);
    await seconds(1);
    expect(screen.getByText('9:59')).toBeInTheDocument();
    expect(parts.endSession).not.toHaveBeenCalled();
    await seconds(1);

    expect(parts.endSession).toHaveBeenCalledWith('user_ended');
    expect(clipboard).toHaveBeenCalledWith('Q1: Question 1?\nA1: Answer 1.\n\nQ2: Question 2?\nA2: Answer 2.');
    expect(sessionStore.getState().lastFreeSessionEnd).not.toBeNull();
    // Both captures that were on are stopped although the lifecycle reset their flags first.
    expect(count(bridge, 'stop_mic_capture')).toBe(1);
    expect(count(bridge, 'stop_system_audio')).toBe(1);
    expect(uiStore.getState()).toMatchObject({ view: 'create', step: 'type', sessionTimer: 0 });
    expect(lastSize(bridge)).toEqual({ width: 440, height: 360 });
  });

  it('without "Save Transcript" or answers the clipboard is left alone', async () => {
    const { clipboard } = await startLive({ type: 'free' });
    act(() => sessionStore.setState({ saveTranscript: false }));
    act(() => audioStore.getState().addQAToHistory(qa(1)));
    skip(599);
    await seconds(1);
    expect(uiStore.getState().view).toBe('create');
    expect(clipboard).not.toHaveBeenCalled();
  });

  it('a full session is charged at 0:00 and 30:00 and tells when the last credit is used', async () => {
    await startLive({ type: 'full', credits: 2 });
    expect(sessionStore.getState().credits).toBe(1);
    skip(1797);
    await seconds(2);
    expect(sessionStore.getState().credits).toBe(1);
    await seconds(1);
    expect(sessionStore.getState().credits).toBe(0);
    // Paid until 60:00, then two minutes of grace.
    expect(screen.getByText(outOfCreditsNotice(1920))).toBeInTheDocument();
    expect(formatTimer(1920)).toBe('32:00');
  });

  it('without credits when the block at 60:00 begins, it ends at 62:00', async () => {
    const { parts } = await startLive({ type: 'full', credits: 2 });
    skip(1799);
    await seconds(1);
    expect(sessionStore.getState().credits).toBe(0);
    skip(1798);
    await seconds(2);
    expect(screen.getByText(outOfCreditsNotice(120))).toBeInTheDocument();
    skip(118);
    await seconds(1);
    expect(parts.endSession).not.toHaveBeenCalled();
    await seconds(1);
    expect(parts.endSession).toHaveBeenCalledTimes(1);
    expect(uiStore.getState().view).toBe('create');
  });

  it('a full session ends at 4:00:00', async () => {
    const { parts } = await startLive({ type: 'full', credits: 100 });
    // Blocks that began while the ticks were held back are charged all the same.
    skip(14_398);
    await seconds(1);
    expect(screen.getByText('3:59:59')).toBeInTheDocument();
    expect(parts.endSession).not.toHaveBeenCalled();
    await seconds(1);
    expect(parts.endSession).toHaveBeenCalledTimes(1);
    expect(sessionStore.getState().credits).toBe(92);
  });

  it('two minutes hidden in the bubble, with timers held back, move the clock by two minutes', async () => {
    const { bridge } = await startLive({ type: 'free' });
    await seconds(10);
    fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await flush();
    // The web view throttles a hidden page's timers: two minutes pass with one tick.
    skip(119);
    await seconds(1);
    fireEvent.click(screen.getByTitle('Expand Talvora'));
    await flush();
    expect(screen.getByText('2:10')).toBeInTheDocument();
    expect(count(bridge, 'set_deepgram_key')).toBe(1);
    expect(count(bridge, 'start_system_audio')).toBe(1);
  });

  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [309, '5:09'],
    [3909, '1:05:09'],
    [36_000, '10:00:00'],
  ])('formatTimer(%i) is %s', (s, text) => {
    expect(formatTimer(s)).toBe(text);
  });
});

const lastSize = (bridge: FakeBridge) => bridge.callsOf('set_window_size').at(-1);

describe('captures', { timeout: 20_000 }, () => {
  it('pushes the key, starts system audio once, and retries a failed automatic start with the next key', async () => {
    let fail = true;
    const log = captureConsole();
    const { bridge } = await startLive({}, {
      start_system_audio: () => {
        if (fail) throw 'Audio error: no monitor source';
        return null;
      },
    });
    expect(bridge.callsOf('set_deepgram_key')).toEqual([{ apiKey: 'dg-1' }]);
    expect(screen.getByText('System audio failed to start. Toggle it manually.')).toBeInTheDocument();
    expect(log.has('[audio] System audio auto-start failed:')).toBe(true);

    fail = false;
    act(() => sessionStore.getState().setDeepgramTempKey('dg-2', null));
    await flush();
    expect(bridge.callsOf('set_deepgram_key')).toEqual([{ apiKey: 'dg-1' }, { apiKey: 'dg-2' }]);
    expect(audioStore.getState().isSystemAudioActive).toBe(true);

    act(() => sessionStore.getState().setDeepgramTempKey('dg-3', null));
    await flush();
    expect(count(bridge, 'set_deepgram_key')).toBe(3);
    expect(count(bridge, 'start_system_audio')).toBe(2);
  });

  it('a double click on "Mic" starts once', async () => {
    let release: () => void = () => undefined;
    const { bridge } = await startLive({}, {
      start_mic_capture: () => new Promise<null>((resolve) => (release = () => resolve(null))),
    });
    const mic = screen.getByRole('button', { name: 'Mic' });
    fireEvent.click(mic);
    fireEvent.click(mic);
    await flush();
    release();
    await flush();
    expect(count(bridge, 'start_mic_capture')).toBe(1);
    expect(mic).toHaveAttribute('aria-pressed', 'true');
    expect(mic).toHaveAttribute('title', 'Stop listening to microphone');
  });

  it('a failed microphone start shows its error and leaves the switch off', async () => {
    await startLive({}, {
      start_mic_capture: () => {
        throw 'Audio error: No Deepgram API key set';
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Mic' }));
    await flush();
    expect(screen.getByText('Mic error: Audio error: No Deepgram API key set')).toBeInTheDocument();
    expect(audioStore.getState()).toMatchObject({ isMicActive: false, audioError: 'Audio error: No Deepgram API key set' });
    await flush(5_000);
    expect(screen.queryByText(/Mic error/)).not.toBeInTheDocument();
  });

  it('transcript events count only while their switch is on; both streams share the transcript', async () => {
    const { bridge, parts } = await startLive();
    act(() => bridge.emit('transcript', { text: 'Ignored.', is_final: true, speech_final: true }));
    fireEvent.click(screen.getByRole('button', { name: 'Mic' }));
    await flush();
    act(() => {
      bridge.emit('system-transcript', { text: 'Tell me about', is_final: false, speech_final: false });
      bridge.emit('system-transcript', { text: 'Tell me about yourself.', is_final: true, speech_final: true });
      bridge.emit('transcript', { text: 'Sure. I build', is_final: true, speech_final: false });
    });
    expect(audioStore.getState().transcription).toBe('Tell me about yourself. Sure. I build');
    expect(parts.processTranscript.mock.calls).toEqual([
      ['Tell me about', false, false, 'system'],
      ['Tell me about yourself.', true, true, 'system'],
      ['Sure. I build', true, false, 'mic'],
    ]);
    expect(screen.getByText('I build')).toBeInTheDocument();
  });

  it.each([
    ['reconnecting', 'Reconnecting to transcription...', true],
    ['lost', 'Transcription connection lost', false],
  ] as const)('capture-status "%s" shows its message; the switch stays on: %s', async (state, message, stillOn) => {
    const { bridge } = await startLive();
    expect(audioStore.getState().isSystemAudioActive).toBe(true);
    act(() => bridge.emit('capture-status', { source: 'system', state, message }));
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(audioStore.getState().isSystemAudioActive).toBe(stillOn);
    expect(screen.getByRole('button', { name: 'System' })).toHaveAttribute('aria-pressed', String(stillOn));
  });
});

describe('questions', { timeout: 20_000 }, () => {
  it('routes detected, accepted and typed questions by the screen context; "AI Answer" drops the context', async () => {
    const { parts } = await startLive();
    const { generateResponse, generateWithScreenContext, clearScreenContext } = parts.answering;

    act(() => parts.question('Why this company?'));
    expect(generateResponse).toHaveBeenLastCalledWith('Why this company?', { replaceableUntil: expect.any(Number) });

    parts.screenContext = true;
    act(() => audioStore.getState().addDetectedQuestion('How would you sort this list?', 'dq-1'));
    fireEvent.click(screen.getByRole('button', { name: 'Accept' }));
    expect(generateWithScreenContext).toHaveBeenLastCalledWith('How would you sort this list?', {});
    expect(audioStore.getState().detectedQuestions).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Chat' }));
    fireEvent.change(screen.getByPlaceholderText('Enter a message'), { target: { value: 'And in O(n)?' } });
    fireEvent.keyDown(screen.getByPlaceholderText('Enter a message'), { key: 'Enter' });
    expect(generateWithScreenContext).toHaveBeenLastCalledWith('And in O(n)?', {});
    expect(screen.queryByPlaceholderText('Enter a message')).not.toBeInTheDocument();

    act(() => audioStore.getState().setTranscription('Tell me about a bug you fixed.'));
    fireEvent.click(screen.getByRole('button', { name: 'AI Answer' }));
    expect(clearScreenContext).toHaveBeenCalled();
    expect(generateResponse).toHaveBeenLastCalledWith('Tell me about a bug you fixed.');
    act(() => parts.question('What next?'));
    expect(generateResponse).toHaveBeenLastCalledWith('What next?', { replaceableUntil: expect.any(Number) });
    expect(generateWithScreenContext).toHaveBeenCalledTimes(2);
  });

  it('with "Auto Generate AI Response" off, a detected question waits for "Accept"', async () => {
    const { parts } = await startLive();
    act(() => sessionStore.setState({ autoGenerate: false }));
    act(() => parts.question('Why us?'));
    expect(parts.answering.generateResponse).not.toHaveBeenCalled();
  });

  it('shows the two newest chips; X removes one', async () => {
    await startLive();
    act(() => {
      for (const n of [1, 2, 3]) audioStore.getState().addDetectedQuestion(`Q${n}?`, `dq-${n}`);
    });
    expect(screen.getAllByTestId('question-chip').map((c) => c.textContent)).toEqual(['Q2?AcceptX', 'Q3?AcceptX']);
    fireEvent.click(screen.getAllByRole('button', { name: 'X' })[1]!);
    expect(screen.getAllByTestId('question-chip').map((c) => c.textContent)).toEqual(['Q1?AcceptX', 'Q2?AcceptX']);
  });

  it('the answer panel shows the empty state, the dots, the answer, navigation and Clear', async () => {
    await startLive();
    expect(screen.getByText('Listening for questions...')).toBeInTheDocument();
    act(() => audioStore.setState({ currentQuestion: 'Why?', isGenerating: true }));
    expect(screen.getByTestId('answer-dots')).toBeInTheDocument();
    act(() => audioStore.setState({ aiResponse: 'Because.' }));
    expect(screen.getByTestId('answer-text')).toHaveTextContent('Because.');
    expect(screen.getByText(/AI Answer · \d\d:\d\d [AP]M/)).toBeInTheDocument();

    act(() => {
      audioStore.setState({ isGenerating: false });
      audioStore.getState().addQAToHistory(qa(1));
      audioStore.getState().addQAToHistory(qa(2));
    });
    expect(screen.getByTitle('Next Q&A')).toBeDisabled();
    fireEvent.click(screen.getByTitle('Previous Q&A'));
    expect(screen.getByText('Question 1?')).toBeInTheDocument();
    expect(screen.getByTitle('Previous Q&A')).toBeDisabled();
    fireEvent.click(screen.getByTitle('Clear current Q&A'));
    expect(screen.getByText('Listening for questions...')).toBeInTheDocument();
  });

  it.each([
    ['One. Two? Three', 'Three'],
    ['Hello there.', 'Hello there.'],
    ['Done. ', `Done. `],
  ])('the transcript bar shows the last sentence of %j', async (transcript, shown) => {
    await startLive();
    act(() => audioStore.getState().setTranscription(transcript));
    expect(document.querySelector('.transcript-text')?.textContent).toBe(shown);
  });
});

describe('ending and signing out', { timeout: 20_000 }, () => {
  it('End Session asks first; Cancel and the backdrop keep the session', async () => {
    const { parts, clipboard } = await startLive();
    act(() => audioStore.getState().addQAToHistory(qa(1)));
    fireEvent.click(screen.getByTitle('End session'));
    expect(screen.getByText(/No additional credits will be deducted/)).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('end-backdrop'));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    fireEvent.click(screen.getByTitle('End session'));
    fireEvent.click(screen.getByRole('button', { name: 'End Session' }));
    await flush();
    expect(clipboard).toHaveBeenCalledWith('Q1: Question 1?\nA1: Answer 1.');
    expect(parts.endSession).toHaveBeenCalledTimes(1);
    expect(uiStore.getState().view).toBe('create');
  });

  it('logout from the menu stops both captures, ends the session and returns signed out', async () => {
    const { bridge, parts } = await startLive();
    fireEvent.click(screen.getByRole('button', { name: 'Mic' }));
    await flush();
    act(() => sessionStore.setState({ company: 'Acme' }));
    fireEvent.click(screen.getByTitle('Menu'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));
    await flush();
    expect(count(bridge, 'clear_auth_tokens')).toBe(1);
    expect(count(bridge, 'stop_mic_capture')).toBe(1);
    expect(count(bridge, 'stop_system_audio')).toBe(1);
    expect(parts.endSession).toHaveBeenCalledWith('user_ended');
    expect(sessionStore.getState()).toMatchObject({ company: '', appSessionId: null, credits: 0 });
    expect(uiStore.getState()).toMatchObject({ view: 'create', step: 'type', showMenu: false });
    expect(authStore.getState().isAuthenticated).toBe(false);
  });

  it('a token refresh still running at the logout stores nothing afterwards', async () => {
    const { bridge } = await startLive();
    bridge.tokens = { access_token: tokenExpiringIn(10), refresh_token: 'refresh-1' };
    let answer: (r: Response) => void = () => undefined;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))));
    const token = getValidAccessToken();
    await flush();
    expect(fetch).toHaveBeenCalled();

    fireEvent.click(screen.getByTitle('Menu'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));
    await flush();
    answer(jsonResponse({ access_token: 'late-access', refresh_token: 'late-refresh' }));

    expect(await token).toBeNull();
    await flush();
    expect(bridge.tokens).toBeNull();
    expect(bridge.callsOf('save_auth_tokens')).toEqual([]);
  });

  it('a sign-in lost mid-session stops captures and clock, ends the session and says why', async () => {
    const { bridge, parts } = await startLive();
    await seconds(5);
    act(() => enterSignedOutState());
    await flush();
    expect(count(bridge, 'stop_system_audio')).toBe(1);
    expect(parts.endSession).toHaveBeenCalledWith('user_ended');
    expect(screen.getByRole('alert')).toHaveTextContent(SIGNED_OUT_NOTICE);
    await seconds(30);
    expect(screen.getByText('0:05')).toBeInTheDocument();
  });

  it('shows while the server is being reconnected, and the end in progress', async () => {
    const { parts } = await startLive();
    act(() => sessionStore.setState({ sessionStatus: 'reconnecting' }));
    expect(screen.getByTestId('session-status')).toHaveTextContent('Reconnecting to the server…');
    act(() => sessionStore.setState({ sessionStatus: 'active' }));
    expect(screen.queryByTestId('session-status')).not.toBeInTheDocument();

    let finish!: () => void;
    parts.endSession.mockImplementation(() => new Promise<void>((r) => (finish = r)));
    fireEvent.click(screen.getByTitle('End session'));
    fireEvent.click(screen.getByRole('button', { name: 'End Session' }));
    await flush();
    expect(screen.getByTestId('session-status')).toHaveTextContent('Ending the session…');
    expect(screen.getByRole('button', { name: 'End Session' })).toBeDisabled();
    finish();
    await flush();
    expect(uiStore.getState().view).toBe('create');
  });

  it('the menu is closed when the view changes', async () => {
    await startLive();
    fireEvent.click(screen.getByTitle('Menu'));
    expect(screen.getByRole('menuitem', { name: 'Dashboard' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await flush();
    expect(uiStore.getState().showMenu).toBe(false);
  });
});

describe('window', { timeout: 20_000 }, () => {
  it('the live view lowers the minimum to 440 × 300, again after every restore from the bubble', async () => {
    const { bridge } = await startLive();
    expect(bridge.callsOf('set_min_size').at(-1)).toEqual({ width: 440, height: 300 });
    fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await flush();
    fireEvent.click(screen.getByTitle('Expand Talvora'));
    await flush();
    expect(bridge.callsOf('set_min_size').slice(-2)).toEqual([
      { width: 64, height: 64 },
      { width: 440, height: 300 },
    ]);
  });

  it.each([
    ['e', 50, 0, { x: 100, y: 50, width: 670, height: 520 }],
    ['e', -400, 0, { x: 100, y: 50, width: 440, height: 520 }],
    ['w', -30, 0, { x: 70, y: 50, width: 650, height: 520 }],
    ['w', 400, 0, { x: 280, y: 50, width: 440, height: 520 }],
    ['s', 0, 40, { x: 100, y: 50, width: 620, height: 560 }],
    ['n', 0, 300, { x: 100, y: 270, width: 620, height: 300 }],
    ['n', 0, -20, { x: 100, y: 30, width: 620, height: 540 }],
    ['se', 10, 10, { x: 100, y: 50, width: 630, height: 530 }],
    ['nw', 500, 500, { x: 280, y: 270, width: 440, height: 300 }],
    ['ne', 20, -20, { x: 100, y: 30, width: 640, height: 540 }],
    ['sw', -20, 20, { x: 80, y: 50, width: 640, height: 540 }],
  ] as const)('edge %s moved by (%i, %i) gives %o', (edge, dx, dy, bounds) => {
    expect(resizedBounds(edge as Edge, { x: 100, y: 50, width: 620, height: 520 }, dx, dy)).toEqual(bounds);
  });

  it('a drag on a handle moves then sizes the window and removes its cover on release', async () => {
    const { bridge } = await startLive();
    // jsdom's pointer events carry no screen coordinates; mouse events of the same type do.
    const pointer = (type: string, x: number, y: number) => new MouseEvent(type, { screenX: x, screenY: y, bubbles: true });
    act(() => void screen.getByTestId('resize-w').dispatchEvent(pointer('pointerdown', 500, 300)));
    await flush();
    expect(screen.getByTestId('resize-cover')).toBeInTheDocument();
    act(() => void window.dispatchEvent(pointer('pointermove', 480, 310)));
    await flush();
    expect(bridge.calls.slice(-2)).toEqual([
      { cmd: 'plugin:window|set_position', args: { x: 80, y: 50 } },
      { cmd: 'plugin:window|set_size', args: { width: 640, height: 520 } },
    ]);
    act(() => void window.dispatchEvent(pointer('pointerup', 480, 310)));
    expect(screen.queryByTestId('resize-cover')).not.toBeInTheDocument();
  });
});
