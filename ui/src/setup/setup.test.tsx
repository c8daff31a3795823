import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { authStore, enterSignedInState, enterSignedOutState } from '../stores/authStore';
import { initialSessionFields, sessionStore } from '../stores/sessionStore';
import type { PastSession, ResumeRecord } from '../stores/types';
import { uiStore } from '../stores/uiStore';
import { captureConsole, installFakeBridge, jsonResponse, tokenExpiringIn } from '../test/fakeBridge';
import type { AuthUser } from '../auth/credentials';
import { resetLifecycle } from '../lifecycle/sessionLifecycle';
import { formatCooldown } from './cooldown';
import { PastSessionsList } from './PastSessionsList';
import { SHARED_RESUME_STORAGE_KEY, keepResumes } from './resumeStorage';
import { SetupWizard } from './SetupWizard';

const user: AuthUser = { id: 'user-1', email: 'ada@talvora.test' };
const SIGN_IN_PAGE = { path: 'http://127.0.0.1:8788/sign-in?redirect=talvora' };
const fixtures = join(__dirname, '..', '..', '..', 'tests', 'e2e', 'fixtures');

interface Sent {
  path: string;
  body: Record<string, unknown>;
}

/** fetch answering by path; records every request's path and JSON body. */
function stubBackend(answer: (path: string, body: Record<string, unknown>) => Response | Promise<Response>) {
  const sent: Sent[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = new URL(url).pathname;
      const body = init.body ? (JSON.parse(String(init.body)) as Record<string, unknown>) : {};
      sent.push({ path, body });
      return answer(path, body);
    }),
  );
  return sent;
}

function signInAs(who: AuthUser | null) {
  authStore.setState({ isAuthenticated: who !== null, user: who });
}

function renderWizard(signedIn = true) {
  signInAs(signedIn ? user : null);
  return render(<SetupWizard />);
}

const resume = (id: string): ResumeRecord => ({ id, name: `${id}.txt`, size: 1, content: id, uploadedAt: '', isDefault: false });
const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();
const button = (name: string | RegExp) => screen.getByRole('button', { name });

beforeEach(() => {
  resetLifecycle();
  localStorage.clear();
});

describe('TypeStep', () => {
  it.each([
    [899_001, '15:00'],
    [60_000, '1:00'],
    [59_001, '1:00'],
    [5_000, '0:05'],
    [1, '0:01'],
  ])('writes %i ms of cooldown as %s', (ms, text) => {
    expect(formatCooldown(ms)).toBe(text);
  });

  it('locks a free session 14 minutes after the last one, switches to full and frees it a minute later', async () => {
    vi.useFakeTimers();
    sessionStore.setState({ sessionType: 'free', credits: 2, lastFreeSessionEnd: minutesAgo(14) });
    renderWizard();

    const free = button(/Free session/);
    expect(free).toBeDisabled();
    expect(screen.getByLabelText('Locked')).toBeInTheDocument();
    fireEvent.mouseEnter(free.parentElement!);
    expect(screen.getByRole('tooltip')).toHaveTextContent('Available in 1:00');
    expect(sessionStore.getState().sessionType).toBe('full');
    expect(screen.getByText('Wait for free session cooldown or start a full session.')).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(screen.getByRole('tooltip')).toHaveTextContent('Available in 0:30');
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(button(/Free session/)).toBeEnabled();
    expect(screen.queryByLabelText('Locked')).not.toBeInTheDocument();
    fireEvent.click(button(/Free session/));
    expect(sessionStore.getState().sessionType).toBe('free');
  });

  it('signed out: both types and Next are disabled and the login line is shown', async () => {
    const bridge = installFakeBridge();
    renderWizard(false);
    for (const name of [/Free session/, 'Full session', 'Next']) expect(button(name)).toBeDisabled();
    expect(screen.getByText(/Please login to start a session/)).toBeInTheDocument();
    fireEvent.click(button('Login'));
    await waitFor(() => expect(bridge.callsOf('plugin:shell|open')).toEqual([SIGN_IN_PAGE]));
  });

  it.each([
    [true, 0, 'No credits remaining. Buy or subscribe credits'],
    [true, 3, 'Wait for free session cooldown or start a full session.'],
    [false, 0, 'No credits remaining. Buy or subscribe credits Or start a free session.'],
    [false, 3, null],
  ])('in cooldown %s with %i credits shows %s', (cooldown, credits, line) => {
    sessionStore.setState({ credits, lastFreeSessionEnd: cooldown ? minutesAgo(1) : null });
    const { container } = renderWizard();
    const hint = container.querySelector('.hint');
    expect(hint?.textContent ?? null).toBe(line);
    if (line?.includes('Buy')) {
      expect(screen.getByRole('link', { name: 'Buy or subscribe credits' })).toHaveAttribute(
        'href',
        'http://127.0.0.1:8788/dashboard/credits',
      );
    }
    fireEvent.click(button('Next'));
    expect(uiStore.getState().step).toBe('details');
  });
});

describe('DetailsStep', () => {
  beforeEach(() => uiStore.setState({ step: 'details' }));

  it.each([
    ['keeps typed fields the answer leaves empty', jsonResponse({ company: 'Acme', jobDescription: '' }), 'Acme', 'typed', null],
    ['shows the answer\'s error', jsonResponse({ error: 'Only job posts on loopback can be read' }), 'typed co', 'typed', 'Only job posts on loopback can be read'],
    ['shows a failure status', jsonResponse({}, 502), 'typed co', 'typed', 'Server error (502)'],
    ['shows a network failure', new TypeError('offline'), 'typed co', 'typed', 'Failed to scrape job posting'],
  ])('scraping %s', async (_, answer, company, jobDesc, error) => {
    sessionStore.setState({ company: 'typed co', jobDesc: 'typed', jobPostUrl: '' });
    const sent = stubBackend(() => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    renderWizard();
    expect(button('Scrape and Fill')).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText(/jobs\.example\.com/), { target: { value: 'http://127.0.0.1:1/job' } });
    fireEvent.click(button('Scrape and Fill'));
    await waitFor(() => expect(button('Scrape and Fill')).toBeEnabled());

    expect(sent).toEqual([{ path: '/api/scrape-job', body: { url: 'http://127.0.0.1:1/job' } }]);
    expect(sessionStore.getState()).toMatchObject({ company, jobDesc });
    if (error) expect(screen.getByText(error)).toHaveClass('field-error');
    else expect(document.querySelector('.field-error')).toBeNull();
  });

  it('shows the validation after a refused Next and then follows the typing', () => {
    sessionStore.setState({ company: 'Acme' });
    renderWizard();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    fireEvent.click(button('Next'));
    expect(screen.getByRole('alert').textContent).toBe('Job description is requiredPlease upload or paste a resume');

    fireEvent.change(screen.getByPlaceholderText('Paste the job description...'), { target: { value: 'Build' } });
    expect(screen.getByRole('alert').textContent).toBe('Please upload or paste a resume');
    fireEvent.click(button('Paste text'));
    fireEvent.change(screen.getByPlaceholderText('Paste your resume text here...'), { target: { value: '  My CV  ' } });
    fireEvent.click(button('Save Resume'));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(sessionStore.getState().selectedResume).toMatchObject({ content: 'My CV', size: 5, isDefault: true });
    expect(sessionStore.getState().selectedResume?.name).toMatch(/^Pasted Resume /);

    fireEvent.change(screen.getByPlaceholderText('Enter company name'), { target: { value: ' ' } });
    expect(screen.getByRole('alert').textContent).toBe('Company name is required');
    fireEvent.change(screen.getByPlaceholderText('Enter company name'), { target: { value: 'Acme' } });
    fireEvent.click(button('Next'));
    expect(uiStore.getState().step).toBe('settings');
  });

  it.each([
    ['the selected one selects the first remaining', ['a', 'b', 'c'], 'b', 'b', 'a'],
    ['another one keeps the selection', ['a', 'b'], 'b', 'a', 'b'],
    ['the last one leaves none', ['a'], 'a', 'a', null],
  ])('deleting %s before the server answers, and a choice made meanwhile stays', async (_, ids, selected, deleted, after) => {
    let answer: (res: Response) => void = () => undefined;
    const sent = stubBackend(() => new Promise<Response>((resolve) => (answer = resolve)));
    const resumes = ids.map(resume);
    sessionStore.setState({ resumes, selectedResume: resumes.find((r) => r.id === selected)! });
    renderWizard();
    fireEvent.click(button(`Delete ${deleted}.txt`));
    const left = ids.filter((id) => id !== deleted);
    expect(sessionStore.getState().resumes.map((r) => r.id)).toEqual(left);
    expect(sessionStore.getState().selectedResume?.id ?? null).toBe(after);
    if (after === null) expect(screen.getByText('No resumes uploaded yet.')).toBeInTheDocument();

    const chosen = left.at(-1) ?? null;
    if (chosen) fireEvent.click(screen.getByText(`${chosen}.txt`));
    await waitFor(() => expect(sent).toEqual([{ path: '/api/delete-resume', body: { resume_id: deleted } }]));
    await act(async () => answer(jsonResponse({ deleted: 1 })));
    expect(sessionStore.getState().selectedResume?.id ?? null).toBe(chosen);
    expect(sessionStore.getState().resumes.map((r) => r.id)).toEqual(left);
  });
});

describe('résumé upload', { timeout: 30_000 }, () => {
  beforeEach(() => uiStore.setState({ step: 'details' }));
  // The DOCX converter loads on first use; under load that takes longer than waitFor's default.
  const slow = { timeout: 15_000 };

  const choose = (file: File) => fireEvent.change(screen.getByTestId('resume-file'), { target: { files: [file] } });
  const docx = (name: string) => new File([readFileSync(join(fixtures, name))], name, { type: '' });

  it.each([
    ['a PDF', new File(['%PDF-1.4 bytes'], 'cv.pdf', { type: 'application/pdf' }), { file_base64: btoa('%PDF-1.4 bytes'), mime_type: 'application/pdf', file_name: 'cv.pdf' }],
    ['"CV.TXT" without a type', new File(['plain cv'], 'CV.TXT', { type: '' }), { file_base64: btoa('plain cv'), mime_type: 'text/plain', file_name: 'CV.TXT' }],
    ['an unknown kind', new File(['x'], 'cv.rtf', { type: '' }), { file_base64: btoa('x'), mime_type: 'application/octet-stream', file_name: 'cv.rtf' }],
    ['a DOCX', docx('resume.docx'), { content: expect.stringContaining('Grace Hopper'), file_name: 'resume.docx' }],
  ])('sends %s as the data model says, then keeps a copy', async (_, file, body) => {
    const sent = stubBackend((path) => jsonResponse(path === '/api/parse-resume' ? { content: 'Parsed text' } : {}));
    renderWizard();
    choose(file);
    await waitFor(() => expect(sessionStore.getState().resumes).toHaveLength(1), slow);

    const record = sessionStore.getState().resumes[0]!;
    // the extraction's copy on the server carries the record's id, for its deletion
    expect(sent[0]).toEqual({ path: '/api/parse-resume', body: { ...body, resume_id: record.id } });
    expect(record).toMatchObject({ name: file.name, size: file.size, content: 'Parsed text', isDefault: true });
    expect(sessionStore.getState().selectedResume).toEqual(record);
    await waitFor(() =>
      expect(sent[1]).toEqual({ path: '/api/parse-resume', body: { content: 'Parsed text', file_name: file.name, resume_id: record.id } }),
    );
    expect(uiStore.getState().isUploading).toBe(false);
  });

  it('refuses a DOCX without text with its own message and sends nothing', async () => {
    const sent = stubBackend(() => jsonResponse({ content: 'x' }));
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    captureConsole();
    renderWizard();
    choose(docx('blank.docx'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Could not extract text from DOCX file. Try pasting the text manually.'), slow);
    expect(sent).toHaveLength(0);
    expect(sessionStore.getState().resumes).toHaveLength(0);
    expect(uiStore.getState().isUploading).toBe(false);
  });

  it.each([
    [jsonResponse({ error: { message: 'Unsupported file type' } }, 415), 'Unsupported file type'],
    [new Response('oops', { status: 500 }), 'Server error (500)'],
  ])('shows a refused upload in an alert and keeps the list', async (answer, text) => {
    stubBackend(() => answer);
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
    captureConsole();
    renderWizard();
    choose(new File(['x'], 'cv.txt', { type: 'text/plain' }));
    await waitFor(() => expect(alert).toHaveBeenCalledWith(text));
    expect(sessionStore.getState().resumes).toHaveLength(0);
  });

  it('uploads the same file chosen twice twice', async () => {
    const sent = stubBackend(() => jsonResponse({ content: 'Parsed' }));
    renderWizard();
    const file = new File(['cv'], 'cv.txt', { type: 'text/plain' });
    const input = screen.getByTestId('resume-file') as HTMLInputElement;
    choose(file);
    await waitFor(() => expect(sessionStore.getState().resumes).toHaveLength(1));
    expect(input.value).toBe('');
    choose(file);
    await waitFor(() => expect(sessionStore.getState().resumes).toHaveLength(2));
    expect(sent.filter((s) => s.body.file_base64)).toHaveLength(2);
  });
});

describe('SettingsStep', () => {
  beforeEach(() => uiStore.setState({ step: 'settings' }));

  it.each([
    ['free', 0, null, 'This is a 10 minute free session.', 'Create Free Session', true],
    ['free', 0, 5, 'Free session available in 10:00', 'Create Free Session', false],
    ['full', 0, null, 'Not enough credits', 'Create Session', false],
    ['full', 2, null, '1 credit will be deducted every 30 minutes.', 'Create Session', true],
  ] as const)('a %s session with %i credits and cooldown %s minutes ago shows "%s"', (type, credits, ago, notice, label, enabled) => {
    sessionStore.setState({ sessionType: type, credits, lastFreeSessionEnd: ago === null ? null : minutesAgo(ago) });
    renderWizard();
    expect(screen.getByText(notice)).toHaveClass('notice-title');
    if (enabled) expect(button(label)).toBeEnabled();
    else expect(button(label)).toBeDisabled();
    if (notice === 'Not enough credits') {
      expect(screen.getByText(/You need at least 1 credit to start a session\. You have 0 credits remaining\./)).toBeInTheDocument();
      expect(screen.getByRole('link', { name: 'Buy credits' })).toHaveAttribute('target', '_blank');
    }
  });

  it('asks for audio permission, starts the session and opens the live view', async () => {
    const bridge = installFakeBridge({ request_audio_permission: () => true });
    const sent = stubBackend(() =>
      jsonResponse({ session_id: 's-1', deepgram_temp_key: 'k', deepgram_key_expires_at: new Date(Date.now() + 600_000).toISOString() }),
    );
    sessionStore.setState({ credits: 1, company: 'Acme', instructions: '' });
    renderWizard();
    fireEvent.change(screen.getByPlaceholderText(/casual tone/), { target: { value: 'Be brief' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Save Transcript' }));
    fireEvent.click(button('Create Session'));
    expect(button('Starting...')).toBeDisabled();
    await waitFor(() => expect(uiStore.getState().view).toBe('session'));

    expect(bridge.callsOf('request_audio_permission')).toHaveLength(1);
    expect(sent[0]!.body).toMatchObject({ mode: 'full', company: 'Acme', extra_instructions: 'Be brief' });
    expect(sessionStore.getState()).toMatchObject({ saveTranscript: false, autoGenerate: true, appSessionId: 's-1' });
    resetLifecycle();
  });

  it('runs one start at a time: Back and a start from a new settings step wait for the running one', async () => {
    const bridge = installFakeBridge({ request_audio_permission: () => true });
    let answer: (res: Response) => void = () => undefined;
    const sent = stubBackend(() => new Promise<Response>((resolve) => (answer = resolve)));
    sessionStore.setState({ credits: 1, company: 'Acme', jobDesc: 'Build', selectedResume: resume('a'), resumes: [resume('a')] });
    renderWizard();
    fireEvent.click(button('Create Session'));
    expect(button('Back')).toBeDisabled();
    await waitFor(() => expect(sent).toHaveLength(1));

    // the Create tab leads through the steps to a settings step of its own
    act(() => uiStore.getState().setStep('type'));
    fireEvent.click(button('Next'));
    fireEvent.click(button('Next'));
    expect(button('Starting...')).toBeDisabled();
    expect(button('Back')).toBeDisabled();
    fireEvent.click(button('Starting...'));

    await act(async () => answer(jsonResponse({ session_id: 's-1', deepgram_temp_key: 'k', deepgram_key_expires_at: null })));
    await waitFor(() => expect(uiStore.getState().view).toBe('session'));
    expect(sent.map((s) => s.path)).toEqual(['/api/session-start']);
    expect(bridge.callsOf('request_audio_permission')).toHaveLength(1);
    resetLifecycle();
  });

  const NO_SERVER = 'Could not reach the server. Check your connection and try again.';

  it.each([
    ['a refused start shows the warning', () => true, jsonResponse({ error: { message: 'No credits left' } }, 402), 'No credits left', 1],
    ['a start without an answer says so', () => true, new TypeError('Failed to fetch'), NO_SERVER, 1],
    ['a failed permission request starts nothing', () => Promise.reject('Audio error: no source'), jsonResponse({}), null, 0],
  ])('%s and leaves the button enabled', async (_, permission, answer, warning, starts) => {
    installFakeBridge({ request_audio_permission: permission });
    const sent = stubBackend(() => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    captureConsole();
    sessionStore.setState({ credits: 1 });
    renderWizard();
    fireEvent.click(button('Create Session'));
    await waitFor(() => expect(button('Create Session')).toBeEnabled());
    expect(button('Back')).toBeEnabled();
    expect(sent).toHaveLength(starts);
    expect(uiStore.getState().view).toBe('create');
    if (warning) expect(screen.getByText(warning)).toHaveClass('field-error');
    else expect(document.querySelector('.field-error')).toBeNull();
  });

  it('shows the reason of the last failed start, not an earlier one', async () => {
    installFakeBridge({ request_audio_permission: () => true });
    const answers: (Response | Error)[] = [jsonResponse({ error: { message: 'No credits left' } }, 402), new TypeError('Failed to fetch')];
    stubBackend(() => {
      const answer = answers.shift()!;
      if (answer instanceof Error) throw answer;
      return answer;
    });
    captureConsole();
    sessionStore.setState({ credits: 1 });
    renderWizard();
    fireEvent.click(button('Create Session'));
    expect(await screen.findByText('No credits left')).toHaveClass('field-error');
    fireEvent.click(button('Create Session'));
    expect(await screen.findByText(NO_SERVER)).toHaveClass('field-error');
    expect(screen.queryByText('No credits left')).not.toBeInTheDocument();
  });
});

describe('PastSessionsList', () => {
  const past = (over: Partial<PastSession>): PastSession => ({
    id: 'p1',
    company: 'Acme',
    mode: 'full',
    started_at: '2026-12-14T10:00:00Z',
    ended_at: '2026-12-14T10:40:00Z',
    duration_seconds: 2_370,
    ai_requests_count: 4,
    ...over,
  });

  it.each([
    [past({}), ['Acme', 'Full', 'Dec 14, 2026', '40 min', '4 AI']],
    [past({ company: '', mode: 'free', ended_at: null, started_at: '2026-11-02T12:00:00Z', duration_seconds: 20, ai_requests_count: 0 }), ['Interview Session', 'Free', 'Nov 2, 2026']],
    // dates the page cannot read show as a dash
    [past({ ended_at: 'yesterday' }), ['Acme', 'Full', '—', '40 min', '4 AI']],
    [past({ ended_at: null, started_at: '2026-13-45T99:00:00Z' }), ['Acme', 'Full', '—', '40 min', '4 AI']],
  ])('lists a session from the backend (%#)', async (session, texts) => {
    const bridge = installFakeBridge();
    bridge.tokens = { access_token: tokenExpiringIn(3600), refresh_token: 'r' };
    const sent = stubBackend(() => jsonResponse({ sessions: [session] }));
    signInAs(user);
    render(<PastSessionsList />);
    const row = await screen.findByRole('button', { name: new RegExp(texts[0]!) });
    expect(sent[0]!.path).toBe('/api/sessions');
    expect([...row.querySelectorAll('span')].filter((s) => !s.children.length).map((s) => s.textContent)).toEqual(texts);
    fireEvent.click(row);
    await waitFor(() => expect(bridge.callsOf('plugin:shell|open')).toEqual([{ path: 'http://127.0.0.1:8788/dashboard/sessions/p1' }]));
  });

  it('signed in without sessions says so; signed out asks to sign in and loads nothing', async () => {
    const sent = stubBackend(() => jsonResponse({ sessions: [] }));
    const bridge = installFakeBridge();
    render(<PastSessionsList />);
    expect(screen.getByText('Sign in to view sessions')).toBeInTheDocument();
    fireEvent.click(button('Login'));
    await waitFor(() => expect(bridge.callsOf('plugin:shell|open')).toEqual([SIGN_IN_PAGE]));
    expect(sent).toHaveLength(0);
    act(() => signInAs(user));
    expect(screen.getByText('No sessions yet')).toBeInTheDocument();
  });
});

describe('résumés per account', () => {
  const alice = tokenExpiringIn(3600, { sub: 'user-1' });
  const bob = tokenExpiringIn(3600, { sub: 'user-2' });
  const shown = () => ({
    ids: sessionStore.getState().resumes.map((r) => r.id),
    selected: sessionStore.getState().selectedResume?.id ?? null,
  });
  const storedIds = (key: string) => (JSON.parse(localStorage.getItem(key)!) as { resumes: ResumeRecord[] }).resumes.map((r) => r.id);

  it('shows, saves and restores each account its own list, and none signed out', () => {
    const stop = keepResumes(localStorage);
    enterSignedInState(alice);
    const [a1, a2, b1] = [resume('a1'), resume('a2'), resume('b1')];
    sessionStore.setState({ resumes: [a1, a2], selectedResume: a2 });

    enterSignedOutState();
    expect(shown()).toEqual({ ids: [], selected: null });
    enterSignedInState(bob);
    expect(shown()).toEqual({ ids: [], selected: null });
    sessionStore.setState({ resumes: [b1], selectedResume: b1 });
    // another account signing in without a sign-out between
    enterSignedInState(alice);
    expect(shown()).toEqual({ ids: ['a1', 'a2'], selected: 'a2' });

    expect(Object.keys(localStorage).sort()).toEqual(['talvora.resumes:user-1', 'talvora.resumes:user-2']);
    expect(storedIds('talvora.resumes:user-1')).toEqual(['a1', 'a2']);
    expect(storedIds('talvora.resumes:user-2')).toEqual(['b1']);

    // a restart signed in as alice
    stop();
    sessionStore.setState(initialSessionFields());
    keepResumes(localStorage)();
    expect(shown()).toEqual({ ids: ['a1', 'a2'], selected: 'a2' });
  });

  it('without storage still shows no account the list of another, nor its past sessions', () => {
    keepResumes(null);
    enterSignedInState(alice);
    const past = { id: 's1', company: 'Acme', mode: 'full', started_at: '2026-12-01T10:00:00Z', duration_seconds: 60, ai_requests_count: 1 };
    sessionStore.setState({ resumes: [resume('a1')], selectedResume: resume('a1'), sessions: [past] });
    enterSignedInState(bob);
    expect(shown()).toEqual({ ids: [], selected: null });
    expect(sessionStore.getState().sessions).toEqual([]);
    sessionStore.setState({ resumes: [resume('b1')], selectedResume: resume('b1') });
    enterSignedOutState();
    expect(shown()).toEqual({ ids: [], selected: null });
  });

  it('deletes the list that earlier versions kept for every account, unread', () => {
    localStorage.setItem(SHARED_RESUME_STORAGE_KEY, JSON.stringify({ resumes: [resume('old')], selectedId: 'old' }));
    const stop = keepResumes(localStorage);
    enterSignedInState(alice);
    expect(shown()).toEqual({ ids: [], selected: null });
    expect(localStorage.getItem(SHARED_RESUME_STORAGE_KEY)).toBeNull();
    stop();
  });

  it('starts empty from unreadable saved data', () => {
    captureConsole();
    localStorage.setItem('talvora.resumes:user-1', '{not json');
    const stop = keepResumes(localStorage);
    enterSignedInState(alice);
    expect(shown()).toEqual({ ids: [], selected: null });
    stop();
  });

  it('adds nothing from an upload that ends under another sign-in', async () => {
    uiStore.setState({ step: 'details' });
    let answer: (res: Response) => void = () => undefined;
    const sent = stubBackend(() => new Promise<Response>((resolve) => (answer = resolve)));
    captureConsole();
    renderWizard();
    fireEvent.change(screen.getByTestId('resume-file'), { target: { files: [new File(['cv'], 'cv.txt', { type: 'text/plain' })] } });
    await waitFor(() => expect(sent).toHaveLength(1));
    act(() => enterSignedInState(bob));
    await act(async () => answer(jsonResponse({ content: 'Parsed' })));
    await waitFor(() => expect(uiStore.getState().isUploading).toBe(false));
    expect(sessionStore.getState().resumes).toEqual([]);
    expect(sent).toHaveLength(1);
  });
});
