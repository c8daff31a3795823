import { describe, expect, it, vi } from 'vitest';
import { apiFetch, setSessionToken, setTokenProvider } from '../api/client';
import { captureConsole } from '../test/fakeBridge';
import { audioStore } from './audioStore';
import { sessionStore } from './sessionStore';
import type { QAEntry, ResumeRecord } from './types';
import { uiStore } from './uiStore';

const qa = (n: number): QAEntry => ({ question: `Q${n}`, answer: `A${n}`, time: '10:0' + n + ' AM' });

function withHistory(count: number, index: number) {
  audioStore.setState({ qaHistory: Array.from({ length: count }, (_, i) => qa(i)), currentQAIndex: index });
}

describe('sessionStore', () => {
  it.each([
    [1, 3, 0],
    [5, 2, 3],
    [0, 1, 0],
  ])('deductCredits with %i credits minus %i leaves %i', (credits, n, left) => {
    sessionStore.setState({ credits });
    expect(sessionStore.getState().deductCredits(n)).toBe(left);
    expect(sessionStore.getState().credits).toBe(left);
  });

  it('starts with the documented values and a per-start client id', () => {
    const s = sessionStore.getState();
    expect(s).toMatchObject({
      sessionType: 'full',
      language: 'en',
      autoGenerate: true,
      saveTranscript: true,
      credits: 0,
      sessionStatus: 'idle',
      selectedResume: null,
      sessionToken: null,
    });
    expect(s.clientInstanceId).toMatch(/^[0-9a-f-]{36}$/);
  });

  it('resetRuntimeSession clears the session record and the request credential', async () => {
    const fetchMock = vi.fn(async () => new Response('{}'));
    vi.stubGlobal('fetch', fetchMock);
    setTokenProvider(async () => 'user-token');
    setSessionToken('session-secret');
    sessionStore.setState({
      appSessionId: 's1',
      sessionStatus: 'active',
      deepgramTempKey: 'k',
      deepgramKeyExpiresAt: 'x',
      paidUntil: 'p',
      hardEndAt: 'h',
      sessionToken: 'session-secret',
      toneProfile: { a: 1 },
      sessionWarning: 'w',
      company: 'Acme',
    });

    sessionStore.getState().resetRuntimeSession();
    await apiFetch('/api/credits');

    expect(sessionStore.getState()).toMatchObject({
      appSessionId: null,
      sessionStatus: 'idle',
      deepgramTempKey: null,
      deepgramKeyExpiresAt: null,
      paidUntil: null,
      hardEndAt: null,
      sessionToken: null,
      toneProfile: null,
      sessionWarning: null,
      company: 'Acme',
    });
    const headers = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].headers as Headers;
    expect(headers.get('Authorization')).toBe('Bearer user-token');
    expect(headers.has('x-session-token')).toBe(false);
  });

  it('resetSessionSetup empties the typed texts but keeps the résumé choice and switches', () => {
    const resume = { id: 'r' } as ResumeRecord;
    sessionStore.setState({ company: 'A', jobDesc: 'B', jobPostUrl: 'C', instructions: 'D', selectedResume: resume, autoGenerate: false });
    sessionStore.getState().resetSessionSetup();
    expect(sessionStore.getState()).toMatchObject({
      company: '',
      jobDesc: '',
      jobPostUrl: '',
      instructions: '',
      selectedResume: resume,
      autoGenerate: false,
    });
  });

  it('saveResumeToStore selects the first résumé and keeps a server copy; a failed copy is only logged', async () => {
    const log = captureConsole();
    const fetchMock = vi.fn().mockResolvedValueOnce(new Response('{}')).mockRejectedValueOnce(new TypeError('offline'));
    vi.stubGlobal('fetch', fetchMock);
    const first = { id: '1', name: 'cv.txt', content: 'Ada', size: 3, uploadedAt: '', isDefault: true };
    const second = { ...first, id: '2', name: 'cv2.txt' };

    await sessionStore.getState().saveResumeToStore(first);
    await sessionStore.getState().saveResumeToStore(second);

    expect(sessionStore.getState().resumes).toEqual([first, second]);
    expect(sessionStore.getState().selectedResume).toEqual(first);
    expect(JSON.parse(fetchMock.mock.calls[0]![1].body as string)).toEqual({ content: 'Ada', file_name: 'cv.txt', resume_id: '1' });
    expect(log.has('[sessionStore] Failed to persist resume to server:')).toBe(true);

    fetchMock.mockResolvedValueOnce(new Response('{}', { status: 500 }));
    await sessionStore.getState().deleteResumeFromStore('1');
    expect(sessionStore.getState().resumes).toEqual([second]);
    expect(sessionStore.getState().selectedResume).toEqual(second);
    const [url, init] = fetchMock.mock.calls[2]! as [string, RequestInit];
    expect([new URL(url).pathname, JSON.parse(init.body as string)]).toEqual(['/api/delete-resume', { resume_id: '1' }]);
    expect(log.has('[sessionStore] Failed to delete resume from server: 500')).toBe(true);
  });
});

describe('audioStore', () => {
  it.each([
    ['prev', 0, 0],
    ['next', 2, 2],
    ['prev', 2, 1],
    ['next', 0, 1],
  ] as const)('navigateQA(%s) from %i ends at %i', (direction, from, to) => {
    withHistory(3, from);
    audioStore.setState({ currentQuestion: 'shown', aiResponse: 'shown' });
    audioStore.getState().navigateQA(direction);
    const s = audioStore.getState();
    expect(s.currentQAIndex).toBe(to);
    // an unchanged index leaves the shown entry alone
    expect(s.currentQuestion).toBe(from === to ? 'shown' : `Q${to}`);
    expect(s.aiResponse).toBe(from === to ? 'shown' : `A${to}`);
  });

  it.each([5, -1, 3])('setCurrentQAIndex(%i) outside three entries changes nothing', (i) => {
    withHistory(3, 1);
    audioStore.getState().setCurrentQAIndex(i);
    expect(audioStore.getState()).toMatchObject({ currentQAIndex: 1, currentQuestion: '' });
  });

  it('setCurrentQAIndex shows the chosen entry and addQAToHistory points at the new one', () => {
    withHistory(2, 0);
    audioStore.getState().addQAToHistory(qa(9));
    expect(audioStore.getState().currentQAIndex).toBe(2);
    audioStore.getState().setCurrentQAIndex(1);
    expect(audioStore.getState()).toMatchObject({ currentQAIndex: 1, currentQuestion: 'Q1', aiResponse: 'A1' });
  });

  it('appendTranscription joins with one space and never starts with one', () => {
    const { appendTranscription } = audioStore.getState();
    appendTranscription('Hello.');
    expect(audioStore.getState().transcription).toBe('Hello.');
    appendTranscription(' How are you? ');
    expect(audioStore.getState().transcription).toBe('Hello.  How are you?');
    audioStore.getState().clearTranscription();
    expect(audioStore.getState().transcription).toBe('');
  });

  it('detected questions take the given id or the time', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    const { addDetectedQuestion } = audioStore.getState();
    addDetectedQuestion('Why us?', 'dq-1');
    addDetectedQuestion('And?');
    expect(audioStore.getState().detectedQuestions).toEqual([
      { id: 'dq-1', text: 'Why us?', timestamp: 1_700_000_000_000 },
      { id: '1700000000000', text: 'And?', timestamp: 1_700_000_000_000 },
    ]);
    audioStore.getState().removeDetectedQuestion('dq-1');
    expect(audioStore.getState().detectedQuestions.map((q) => q.id)).toEqual(['1700000000000']);
  });

  it('resetAudioState returns every field to its start value', () => {
    audioStore.setState({
      isMicActive: true,
      isSystemAudioActive: true,
      audioError: 'x',
      transcription: 't',
      aiResponse: 'a',
      isGenerating: true,
      currentQAIndex: 3,
      qaHistory: [qa(1)],
      screenAnalyzeState: 'active',
      screenContext: 'c',
      lastScreenshot: 'b64',
    });
    audioStore.getState().appendAiResponse(' more');
    audioStore.getState().resetAudioState();
    expect(audioStore.getState()).toMatchObject({
      isMicActive: false,
      isSystemAudioActive: false,
      audioError: null,
      transcription: '',
      aiResponse: '',
      isGenerating: false,
      currentQAIndex: -1,
      qaHistory: [],
      screenAnalyzeState: 'idle',
      screenContext: null,
      lastScreenshot: null,
    });
  });
});

describe('uiStore', () => {
  it('togglers flip, the clock counts and the notice shows and hides', () => {
    const ui = uiStore.getState();
    expect(ui).toMatchObject({ view: 'create', step: 'type', showTranscript: true, screenPermission: 'not-determined' });
    ui.toggleMinimized();
    ui.toggleTranscript();
    ui.incrementSessionTimer();
    ui.incrementSessionTimer();
    ui.showAudioTooltip('Mic error: busy');
    expect(uiStore.getState()).toMatchObject({
      isMinimized: true,
      showTranscript: false,
      sessionTimer: 2,
      audioTooltip: { message: 'Mic error: busy', visible: true },
    });
    ui.resetSessionTimer();
    ui.hideAudioTooltip();
    expect(uiStore.getState()).toMatchObject({ sessionTimer: 0, audioTooltip: { message: '', visible: false } });
  });
});

describe('plain setters and togglers', () => {
  // Actions named set… with more to them than one field.
  const notPlain = new Set(['setCurrentQAIndex', 'setDeepgramTempKey']);
  const stores = { sessionStore, audioStore, uiStore } as const;

  function changedFields(store: (typeof stores)[keyof typeof stores], act: () => void): string[] {
    const before: Record<string, unknown> = { ...store.getState() };
    act();
    const after = store.getState() as unknown as Record<string, unknown>;
    return Object.keys(after).filter((k) => after[k] !== before[k]);
  }

  it.each(Object.keys(stores) as (keyof typeof stores)[])('each setter of %s sets its own field and nothing else', (name) => {
    const store = stores[name];
    const actions = Object.entries(store.getState()).filter(([k, v]) => /^set[A-Z]/.test(k) && typeof v === 'function' && !notPlain.has(k));
    expect(actions.length).toBeGreaterThan(9);
    for (const [action, fn] of actions) {
      const field = action.slice(3);
      const value = { from: action };
      const changed = changedFields(store, () => (fn as (v: unknown) => void)(value));
      expect([action, changed]).toEqual([action, [changed.includes(`is${field}`) ? `is${field}` : field[0]!.toLowerCase() + field.slice(1)]]);
      expect((store.getState() as unknown as Record<string, unknown>)[changed[0]!]).toBe(value);
    }
  });

  it.each(['sessionStore', 'uiStore'] as const)('each toggler of %s flips one boolean named like it', (name) => {
    const store = stores[name];
    const togglers = Object.entries(store.getState()).filter(([k]) => k.startsWith('toggle'));
    expect(togglers.length).toBeGreaterThan(1);
    for (const [action, fn] of togglers) {
      const changed = changedFields(store, fn as () => void);
      expect(changed).toHaveLength(1);
      expect(changed[0]!.toLowerCase().endsWith(action.slice('toggle'.length).toLowerCase())).toBe(true);
    }
  });
});
