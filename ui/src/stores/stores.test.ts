import { describe, expect, it, vi } from 'vitest';
import { apiFetch, setSessionToken, setTokenProvider } from '../api/client';
import { captureConsole } from '../test/fakeBridge';
import { useAudioStore } from './audioStore';
import { useSessionStore } from './sessionStore';
import type { QAEntry, ResumeRecord } from './types';
import { useUiStore } from './uiStore';

const qa = (n: number): QAEntry => ({ question: `Q${n}`, answer: `A${n}`, time: '10:0' + n + ' AM' });

function withHistory(count: number, index: number) {
  useAudioStore.setState({ qaHistory: Array.from({ length: count }, (_, i) => qa(i)), currentQAIndex: index });
}

describe('sessionStore', () => {
  it.each([
    [1, 3, 0],
    [5, 2, 3],
    [0, 1, 0],
  ])('deductCredits with %i credits minus %i leaves %i', (credits, n, left) => {
    useSessionStore.setState({ credits });
    expect(useSessionStore.getState().deductCredits(n)).toBe(left);
    expect(useSessionStore.getState().credits).toBe(left);
  });

  it('starts with the documented values and a per-start client id', () => {
    const s = useSessionStore.getState();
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
    useSessionStore.setState({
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

    useSessionStore.getState().resetRuntimeSession();
    await apiFetch('/api/credits');

    expect(useSessionStore.getState()).toMatchObject({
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
    useSessionStore.setState({ company: 'A', jobDesc: 'B', jobPostUrl: 'C', instructions: 'D', selectedResume: resume, autoGenerate: false });
    useSessionStore.getState().resetSessionSetup();
    expect(useSessionStore.getState()).toMatchObject({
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

    await useSessionStore.getState().saveResumeToStore(first);
    await useSessionStore.getState().saveResumeToStore(second);

    expect(useSessionStore.getState().resumes).toEqual([first, second]);
    expect(useSessionStore.getState().selectedResume).toEqual(first);
    expect(JSON.parse(fetchMock.mock.calls[0]![1].body as string)).toEqual({ content: 'Ada', file_name: 'cv.txt', resume_id: '1' });
    expect(log.has('[sessionStore] Failed to persist resume to server:')).toBe(true);

    fetchMock.mockResolvedValueOnce(new Response('{}', { status: 500 }));
    await useSessionStore.getState().deleteResumeFromStore('1');
    expect(useSessionStore.getState().resumes).toEqual([second]);
    expect(useSessionStore.getState().selectedResume).toBeNull();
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
    useAudioStore.setState({ currentQuestion: 'shown', aiResponse: 'shown' });
    useAudioStore.getState().navigateQA(direction);
    const s = useAudioStore.getState();
    expect(s.currentQAIndex).toBe(to);
    // an unchanged index leaves the shown entry alone
    expect(s.currentQuestion).toBe(from === to ? 'shown' : `Q${to}`);
    expect(s.aiResponse).toBe(from === to ? 'shown' : `A${to}`);
  });

  it.each([5, -1, 3])('setCurrentQAIndex(%i) outside three entries changes nothing', (i) => {
    withHistory(3, 1);
    useAudioStore.getState().setCurrentQAIndex(i);
    expect(useAudioStore.getState()).toMatchObject({ currentQAIndex: 1, currentQuestion: '' });
  });

  it('setCurrentQAIndex shows the chosen entry and addQAToHistory points at the new one', () => {
    withHistory(2, 0);
    useAudioStore.getState().addQAToHistory(qa(9));
    expect(useAudioStore.getState().currentQAIndex).toBe(2);
    useAudioStore.getState().setCurrentQAIndex(1);
    expect(useAudioStore.getState()).toMatchObject({ currentQAIndex: 1, currentQuestion: 'Q1', aiResponse: 'A1' });
  });

  it('appendTranscription joins with one space and never starts with one', () => {
    const { appendTranscription } = useAudioStore.getState();
    appendTranscription('Hello.');
    expect(useAudioStore.getState().transcription).toBe('Hello.');
    appendTranscription(' How are you? ');
    expect(useAudioStore.getState().transcription).toBe('Hello.  How are you?');
    useAudioStore.getState().clearTranscription();
    expect(useAudioStore.getState().transcription).toBe('');
  });

  it('detected questions take the given id or the time', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    const { addDetectedQuestion } = useAudioStore.getState();
    addDetectedQuestion('Why us?', 'dq-1');
    addDetectedQuestion('And?');
    expect(useAudioStore.getState().detectedQuestions).toEqual([
      { id: 'dq-1', text: 'Why us?', timestamp: 1_700_000_000_000 },
      { id: '1700000000000', text: 'And?', timestamp: 1_700_000_000_000 },
    ]);
    useAudioStore.getState().removeDetectedQuestion('dq-1');
    expect(useAudioStore.getState().detectedQuestions.map((q) => q.id)).toEqual(['1700000000000']);
  });

  it('resetAudioState returns every field to its start value', () => {
    useAudioStore.setState({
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
    useAudioStore.getState().appendAiResponse(' more');
    useAudioStore.getState().resetAudioState();
    expect(useAudioStore.getState()).toMatchObject({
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
    const ui = useUiStore.getState();
    expect(ui).toMatchObject({ view: 'create', step: 'type', showTranscript: true, screenPermission: 'not-determined' });
    ui.toggleMinimized();
    ui.toggleTranscript();
    ui.incrementSessionTimer();
    ui.incrementSessionTimer();
    ui.showAudioTooltip('Mic error: busy');
    expect(useUiStore.getState()).toMatchObject({
      isMinimized: true,
      showTranscript: false,
      sessionTimer: 2,
      audioTooltip: { message: 'Mic error: busy', visible: true },
    });
    ui.resetSessionTimer();
    ui.hideAudioTooltip();
    expect(useUiStore.getState()).toMatchObject({ sessionTimer: 0, audioTooltip: { message: '', visible: false } });
  });
});
