import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { startPage } from '../start';
import { uiStore } from '../stores/uiStore';
import { captureConsole, installFakeBridge, tokenExpiringIn, type Handler } from '../test/fakeBridge';
import { App, POLL_INTERVAL_MS } from './App';

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function renderApp(overrides: Record<string, Handler> = {}) {
  const bridge = installFakeBridge(overrides);
  render(<App />);
  await flush();
  return bridge;
}

const lastSize = (bridge: ReturnType<typeof installFakeBridge>) => bridge.callsOf('set_window_size').at(-1);

const sizeCalls = (bridge: ReturnType<typeof installFakeBridge>) =>
  bridge.calls.filter((c) => c.cmd === 'set_window_size' || c.cmd === 'set_min_size');

beforeEach(() => {
  vi.useFakeTimers();
});

describe('window size', () => {
  it('follows the step table back and forth, and the live view', async () => {
    const bridge = await renderApp();
    expect(lastSize(bridge)).toEqual({ width: 440, height: 360 });

    const table = [
      ['details', { width: 440, height: 580 }],
      ['settings', { width: 440, height: 580 }],
      ['details', { width: 440, height: 580 }],
      ['type', { width: 440, height: 360 }],
      ['past_sessions', { width: 440, height: 500 }],
      ['type', { width: 440, height: 360 }],
    ] as const;
    for (const [step, size] of table) {
      const before = bridge.callsOf('set_window_size').length;
      act(() => uiStore.getState().setStep(step));
      await flush();
      expect(bridge.callsOf('set_window_size').length).toBeGreaterThan(before);
      expect(lastSize(bridge)).toEqual(size);
    }

    const mark = sizeCalls(bridge).length;
    act(() => uiStore.getState().setView('session'));
    await flush();
    // The live view's lower minimum goes first, so that its resize handles can shrink it.
    expect(sizeCalls(bridge).slice(mark)).toEqual([
      { cmd: 'set_min_size', args: { width: 440, height: 300 } },
      { cmd: 'set_window_size', args: { width: 620, height: 520 } },
    ]);
    act(() => uiStore.getState().setView('create'));
    await flush();
    expect(sizeCalls(bridge).slice(mark + 2)).toEqual([
      { cmd: 'set_window_size', args: { width: 440, height: 360 } },
      { cmd: 'set_min_size', args: { width: 440, height: 360 } },
    ]);
  });

  it('shrinks to the 64 × 64 bubble and restores the view underneath', async () => {
    const bridge = await renderApp();
    act(() => uiStore.getState().setView('session'));
    await flush();
    const mark = sizeCalls(bridge).length;

    fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await flush();
    expect(sizeCalls(bridge).slice(mark)).toEqual([
      { cmd: 'set_min_size', args: { width: 64, height: 64 } },
      { cmd: 'set_window_size', args: { width: 64, height: 64 } },
    ]);

    fireEvent.click(screen.getByTitle('Expand Talvora'));
    await flush();
    expect(sizeCalls(bridge).slice(mark + 2)).toEqual([
      { cmd: 'set_window_size', args: { width: 620, height: 520 } },
      { cmd: 'set_min_size', args: { width: 440, height: 300 } },
    ]);
    expect(screen.getByRole('button', { name: 'AI Answer' })).toBeInTheDocument();
  });

  it('minimizes from the setup header and shows only the bubble', async () => {
    const bridge = await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Hide the launcher' }));
    await flush();
    expect(lastSize(bridge)).toEqual({ width: 64, height: 64 });
    expect(screen.queryByText('Talvora')).not.toBeInTheDocument();
    expect(screen.getByRole('img', { name: 'Talvora' })).toBeInTheDocument();
  });

  it('logs a refused size request and clears the background after a granted one', async () => {
    const log = captureConsole();
    let refuse = true;
    await renderApp({
      set_window_size: () => {
        if (refuse) throw 'Window error: no window';
        return null;
      },
    });
    expect(log.has('Window error: no window')).toBe(true);

    refuse = false;
    document.body.style.backgroundColor = 'white';
    act(() => uiStore.getState().setStep('details'));
    await flush(60);
    expect(document.body.style.backgroundColor).toBe('transparent');
  });
});

describe('permission banner', () => {
  it.each([
    ['denied', 'Screen recording access needed. Open System Settings → Privacy → Screen Recording.'],
    ['not-determined', 'Required to capture interviewer audio (one-time setup)'],
    ['restricted', 'Required to capture interviewer audio (one-time setup)'],
  ])('with status "%s" shows its line', async (status, line) => {
    await renderApp({ check_screen_permission: () => status });
    expect(screen.getByText('Enable Screen & Audio Recording')).toBeInTheDocument();
    expect(screen.getByText(line)).toBeInTheDocument();
  });

  it('shows before the first answer, goes once granted, and keeps its state when a check fails', async () => {
    const answers: (() => string)[] = [
      () => 'denied',
      () => 'granted',
      () => {
        throw 'Screen capture error: gone';
      },
    ];
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const bridge = await renderApp({
      check_screen_permission: async () => {
        await gate;
        return (answers.shift() ?? (() => 'granted'))();
      },
    });
    expect(screen.getByText('Required to capture interviewer audio (one-time setup)')).toBeInTheDocument();

    release();
    await flush();
    expect(screen.getByText(/Screen recording access needed/)).toBeInTheDocument();
    await flush(3000);
    expect(screen.queryByText('Enable Screen & Audio Recording')).not.toBeInTheDocument();
    await flush(3000);
    expect(screen.queryByText('Enable Screen & Audio Recording')).not.toBeInTheDocument();
    expect(bridge.callsOf('check_screen_permission')).toHaveLength(3);
  });
});

describe('setup panel', () => {
  it('"Create" returns a half-filled wizard to its first step', async () => {
    await renderApp();
    act(() => uiStore.getState().setStep('details'));
    await flush();
    expect(screen.getByRole('tab', { name: 'Create' })).toHaveAttribute('aria-selected', 'true');

    fireEvent.click(screen.getByRole('tab', { name: 'Create' }));
    expect(uiStore.getState().step).toBe('type');

    fireEvent.click(screen.getByRole('tab', { name: 'Past Sessions' }));
    expect(uiStore.getState().step).toBe('past_sessions');
    expect(screen.getByRole('tab', { name: 'Create' })).toHaveAttribute('aria-selected', 'false');
    expect(screen.getByText('Sign in to view sessions')).toBeInTheDocument();
  });

  it('zooms the body between 0.5 and 2 and resets to 1', async () => {
    await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Menu' }));
    expect(screen.getByText('Not signed in')).toBeInTheDocument();

    const press = (label: string, times: number) => {
      const button = screen.getByRole('button', { name: label });
      for (let i = 0; i < times; i++) fireEvent.click(button);
    };
    press('+', 3);
    expect(document.body.style.zoom).toBe('1.3');
    press('+', 12);
    expect(document.body.style.zoom).toBe('2');
    press('-', 20);
    expect(document.body.style.zoom).toBe('0.5');
    press('R', 1);
    expect(document.body.style.zoom).toBe('1');

    fireEvent.click(screen.getByTestId('menu-backdrop'));
    expect(screen.queryByText('Not signed in')).not.toBeInTheDocument();
    // Thirty-six role queries over the whole card take several seconds on a loaded machine.
  }, 30_000);

  it.each([
    ['Open Settings', 'open_permission_settings', 'Error: no settings app'],
    ['Close app', 'quit_app', 'Window error: cannot quit'],
  ])('"%s" calls %s; its failure is logged and the window stays', async (label, cmd, failure) => {
    const log = captureConsole();
    const bridge = await renderApp({
      check_screen_permission: () => 'denied',
      [cmd]: () => {
        throw failure;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: label }));
    await flush();
    expect(bridge.callsOf(cmd)).toHaveLength(1);
    expect(log.has(failure)).toBe(true);
    expect(screen.getByText('Talvora')).toBeInTheDocument();
  });

  it('drags the window from the header but not from its buttons', async () => {
    const bridge = await renderApp();
    fireEvent.pointerDown(screen.getByText('Talvora'));
    expect(bridge.callsOf('plugin:window|start_dragging')).toHaveLength(1);
    fireEvent.pointerDown(screen.getByRole('button', { name: 'Menu' }));
    fireEvent.pointerDown(screen.getByText('0 Credits'), {});
    expect(bridge.callsOf('plugin:window|start_dragging')).toHaveLength(2);
    expect(screen.getByText('Talvora').closest('[data-talvora-drag-region]')).not.toBeNull();
  });
});

describe('update banner', () => {
  it('offers an update 3 s after start; "Later" hides it for the run', async () => {
    const bridge = await renderApp({ 'plugin:updater|check': () => ({ version: '2.3.0', body: 'Fixes' }) });
    await flush(2900);
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(0);
    await flush(100);
    expect(screen.getByText('v2.3.0 available')).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    await flush(10_000);
    expect(screen.queryByText(/available/)).not.toBeInTheDocument();
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1);
  });

  it('downloads, installs and restarts', async () => {
    let finishDownload: () => void = () => undefined;
    const bridge = await renderApp({
      'plugin:updater|check': () => ({ version: '2.3.0' }),
      'plugin:updater|download_and_install': () => new Promise<null>((r) => (finishDownload = () => r(null))),
      'plugin:process|restart': () => null,
    });
    await flush(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await flush();
    expect(screen.getByText('Downloading update...')).toBeInTheDocument();
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0);

    finishDownload();
    await flush();
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1);
    expect(screen.queryByText('Downloading update...')).not.toBeInTheDocument();
  });

  it('reports a failed install until dismissed', async () => {
    const log = captureConsole();
    await renderApp({
      'plugin:updater|check': () => ({ version: '2.3.0' }),
      'plugin:updater|download_and_install': () => {
        throw 'signature mismatch';
      },
    });
    await flush(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await flush();
    expect(screen.getByText('Update failed')).toBeInTheDocument();
    expect(screen.getByText('signature mismatch')).toBeInTheDocument();
    expect(log.has('[updater] Install failed: signature mismatch')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('Update failed')).not.toBeInTheDocument();
  });

  it('shows nothing when the check fails', async () => {
    const log = captureConsole();
    await renderApp({
      'plugin:updater|check': () => {
        throw 'network down';
      },
    });
    await flush(3000);
    expect(log.has('[updater] Check failed: network down')).toBe(true);
    expect(screen.queryByRole('button', { name: 'Update' })).not.toBeInTheDocument();
  });
});

describe('outside the application', () => {
  it('shows only the notice and calls nothing', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    const container = document.createElement('div');
    document.body.appendChild(container);
    let root!: ReturnType<typeof startPage>;
    act(() => {
      root = startPage(container);
    });
    await flush(10_000);

    expect(container).toHaveTextContent('This is the Talvora desktop app.Please use the installed desktop application.');
    expect(container.querySelectorAll('p')).toHaveLength(2);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(window.__TALVORA__).toBeUndefined();
    act(() => root.unmount());
    container.remove();
  });
});

describe('account poll', () => {
  it('keeps one request in flight while the backend is slow', async () => {
    const bridge = installFakeBridge();
    bridge.tokens = { access_token: tokenExpiringIn(3600), refresh_token: 'r' };
    const fetchMock = vi.fn((url: string) =>
      String(url).endsWith('/api/credits') ? new Promise<Response>(() => undefined) : Promise.resolve(new Response('{}')),
    );
    vi.stubGlobal('fetch', fetchMock);
    captureConsole();
    render(<App />);
    await flush();
    await flush(9 * POLL_INTERVAL_MS); // within one request time limit
    const credits = fetchMock.mock.calls.filter(([url]) => String(url).endsWith('/api/credits'));
    expect(credits).toHaveLength(1);
  });
});
