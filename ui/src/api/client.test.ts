import { describe, expect, it, vi } from 'vitest';
import { settings } from '../config';
import {
  apiFetch,
  apiPost,
  readStreamedText,
  REQUEST_TIMEOUT_MS,
  RequestTimeoutError,
  setSessionToken,
  setTokenProvider,
} from './client';

function stubFetch(...responses: Response[]) {
  const fetchMock = vi.fn(async () => responses.shift() ?? new Response('{}'));
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

const sent = (fetchMock: ReturnType<typeof stubFetch>, i = 0) => {
  const [url, init] = fetchMock.mock.calls[i] as unknown as [string, RequestInit];
  return { url, init, headers: init.headers as Headers };
};

describe('apiFetch credentials', () => {
  it('sends the session token instead of the user token while a session runs', async () => {
    const fetchMock = stubFetch();
    const provider = vi.fn(async () => 'user-token');
    setTokenProvider(provider);
    setSessionToken('sess-1');

    await apiFetch('/api/credits', { headers: { Authorization: 'Bearer caller' } });

    const { headers } = sent(fetchMock);
    expect(headers.get('x-session-token')).toBe('sess-1');
    expect(headers.has('Authorization')).toBe(false);
    expect(provider).not.toHaveBeenCalled();
  });

  it('sends the provider token as bearer, and nothing without a provider', async () => {
    const fetchMock = stubFetch(new Response('{}'), new Response('{}'));
    setTokenProvider(async () => 'user-token');
    await apiFetch('/api/credits');
    expect(sent(fetchMock).headers.get('Authorization')).toBe('Bearer user-token');

    setTokenProvider(null);
    await apiFetch('/api/credits');
    expect(sent(fetchMock, 1).headers.has('Authorization')).toBe(false);
    expect(sent(fetchMock, 1).headers.has('x-session-token')).toBe(false);
  });

  it('sets JSON content type also on a GET, but not on form data', async () => {
    const fetchMock = stubFetch(new Response('{}'), new Response('{}'));
    await apiFetch('/api/credits', { method: 'GET' });
    expect(sent(fetchMock).headers.get('Content-Type')).toBe('application/json');

    await apiFetch('/api/upload', { method: 'POST', body: new FormData() });
    expect(sent(fetchMock, 1).headers.has('Content-Type')).toBe(false);
  });

  it.each([
    ['a plain object', { 'X-Trace': '1', 'Content-Type': 'text/plain' }],
    ['a list of pairs', [['X-Trace', '1'], ['Content-Type', 'text/plain']] as [string, string][]],
    ['a header map', new Headers({ 'X-Trace': '1', 'Content-Type': 'text/plain' })],
  ])('takes caller headers given as %s over the defaults', async (_, headers) => {
    const fetchMock = stubFetch();
    await apiFetch('/api/x', { headers });
    expect(sent(fetchMock).headers.get('X-Trace')).toBe('1');
    expect(sent(fetchMock).headers.get('Content-Type')).toBe('text/plain');
  });

  it.each([
    ['/api/credits', 'http://127.0.0.1:8787/api/credits'],
    ['http://127.0.0.1:9/elsewhere', 'http://127.0.0.1:9/elsewhere'],
    ['https://example.test/x', 'https://example.test/x'],
  ])('sends %s to %s', async (path, url) => {
    settings.apiBaseUrl = 'http://127.0.0.1:8787';
    const fetchMock = stubFetch();
    await apiFetch(path);
    expect(sent(fetchMock).url).toBe(url);
  });

  it('apiPost sends the JSON body with the abort signal', async () => {
    const fetchMock = stubFetch();
    const controller = new AbortController();
    await apiPost('/api/detect-question', { transcript: 'Why?' }, controller.signal);
    const { init } = sent(fetchMock);
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{"transcript":"Why?"}');
    expect(init.signal).toBeInstanceOf(AbortSignal);
    expect(init.signal?.aborted).toBe(false);
  });
});

describe('request time limit', () => {
  // A fetch that never answers unless its signal aborts it.
  function hangingFetch() {
    const fetchMock = vi.fn(
      (_url: string, init: RequestInit) =>
        new Promise<Response>((_, reject) => {
          init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    vi.stubGlobal('fetch', fetchMock);
    return fetchMock;
  }

  it('ends a request without an answer with a clear error', async () => {
    vi.useFakeTimers();
    hangingFetch();
    const request = apiFetch('/api/credits');
    const outcome = expect(request).rejects.toThrow(`No answer from ${new URL(settings.apiBaseUrl).host} within 30 s`);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    await outcome;
    await expect(request).rejects.toBeInstanceOf(RequestTimeoutError);
  });

  it("keeps the caller's abort an abort, and a prompt answer unaffected", async () => {
    hangingFetch();
    const controller = new AbortController();
    const request = apiPost('/api/generate', {}, controller.signal);
    controller.abort();
    await expect(request).rejects.toMatchObject({ name: 'AbortError' });

    vi.useFakeTimers();
    stubFetch(new Response('ok'));
    const response = await apiFetch('/api/credits');
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS * 2);
    expect(await response.text()).toBe('ok');
  });
});

describe('apiFetch 401 handling', () => {
  it('retries once with the new token when another caller refreshed it meanwhile', async () => {
    const fetchMock = stubFetch(new Response('', { status: 401 }), new Response('ok', { status: 200 }));
    const tokens = ['old-token', 'new-token'];
    setTokenProvider(async () => tokens.shift() ?? 'newer');

    const res = await apiPost('/api/detect-question', { transcript: 'x' });

    expect(res.status).toBe(200);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(sent(fetchMock, 1).headers.get('Authorization')).toBe('Bearer new-token');
    expect(sent(fetchMock, 1).init.body).toBe('{"transcript":"x"}');
  });

  it.each([
    ['the token is unchanged', () => setTokenProvider(async () => 'same-token')],
    ['no token comes back', () => {
      const tokens: (string | null)[] = ['t', null];
      setTokenProvider(async () => tokens.shift() ?? null);
    }],
    ['a session token was sent', () => {
      setTokenProvider(async () => `t${Math.random()}`);
      setSessionToken('sess');
    }],
  ])('returns the 401 as is when %s', async (_, arrange) => {
    arrange();
    const fetchMock = stubFetch(new Response('', { status: 401 }), new Response('ok'));
    const res = await apiFetch('/api/credits');
    expect(res.status).toBe(401);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('does not retry other failures', async () => {
    setTokenProvider(async () => `t${Math.random()}`);
    const fetchMock = stubFetch(new Response('', { status: 403 }));
    expect((await apiFetch('/api/credits')).status).toBe(403);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

function streamOf(chunks: Uint8Array[]): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      chunks.forEach((c) => controller.enqueue(c));
      controller.close();
    },
  });
  return new Response(body, { status: 200 });
}

describe('readStreamedText', () => {
  it('joins multi-byte characters split between chunks and shows the whole text each time', async () => {
    const bytes = new TextEncoder().encode('Naïve → 😀 ok');
    // cut inside "ï" (2 bytes), "→" (3 bytes) and the emoji (4 bytes)
    const cuts = [3, 8, 9, 13, 15, bytes.length];
    const chunks = cuts.map((end, i) => bytes.slice(i === 0 ? 0 : cuts[i - 1], end));
    const shown: string[] = [];

    const text = await readStreamedText(streamOf(chunks), (t) => shown.push(t));

    expect(text).toBe('Naïve → 😀 ok');
    expect(shown.at(-1)).toBe('Naïve → 😀 ok');
    expect(shown.some((t) => t.includes('\uFFFD'))).toBe(false);
    shown.forEach((t) => expect('Naïve → 😀 ok'.startsWith(t)).toBe(true));
  });

  it('yields an empty answer for an empty successful body', async () => {
    const onText = vi.fn();
    expect(await readStreamedText(new Response(null, { status: 200 }), onText)).toBe('');
    expect(await readStreamedText(streamOf([]), onText)).toBe('');
    expect(onText).not.toHaveBeenCalled();
  });

  it.each([
    [new Response('Rate limit reached', { status: 429 }), 'Rate limit reached'],
    [new Response('', { status: 502 }), 'Server returned 502'],
  ])('fails on a failure status with the body text or the status', async (res, message) => {
    await expect(readStreamedText(res, () => undefined)).rejects.toThrow(message);
  });

  it('stops with an abort failure once the caller aborts', async () => {
    const controller = new AbortController();
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(new TextEncoder().encode('first'));
      },
    });
    const reading = readStreamedText(new Response(body), () => controller.abort(), controller.signal);
    await expect(reading).rejects.toMatchObject({ name: 'AbortError' });
  });
});
