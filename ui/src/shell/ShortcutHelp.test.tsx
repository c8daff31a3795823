import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { SHORTCUT_HELP_DISMISSED_KEY, ShortcutHelpBanner } from './ShortcutHelp';

const flush = () => act(async () => {});

async function renderWithRoute(route: () => unknown) {
  const bridge = installFakeBridge({ global_shortcut_route: route });
  render(<ShortcutHelpBanner />);
  await flush();
  return bridge;
}

beforeEach(() => {
  localStorage.removeItem(SHORTCUT_HELP_DISMISSED_KEY);
});

describe('shortcut help', () => {
  it('tells the three commands to bind where only the desktop can bind shortcuts', async () => {
    await renderWithRoute(() => 'desktop-settings');
    const banner = screen.getByRole('status', { name: 'Global shortcuts' });
    for (const command of ['talvora --toggle-window', 'talvora --toggle-listening', 'talvora --hide']) {
      expect(banner).toHaveTextContent(command);
    }
  });

  it.each([
    ['key-grabs', () => 'key-grabs'],
    ['portal', () => 'portal'],
    ['a failed command', () => Promise.reject('Command global_shortcut_route not found')],
  ])('stays hidden for %s', async (_, route) => {
    await renderWithRoute(route);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('asks again while the route is unknown', async () => {
    const answers = ['unknown', 'unknown', 'desktop-settings'];
    const bridge = await renderWithRoute(() => answers.shift());
    expect(screen.getByRole('status', { name: 'Global shortcuts' })).toBeInTheDocument();
    expect(bridge.callsOf('global_shortcut_route')).toHaveLength(3);
  });

  it('is acknowledged once: not shown, nor asked for, again', async () => {
    await renderWithRoute(() => 'desktop-settings');
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(screen.queryByRole('status')).toBeNull();

    const later = await renderWithRoute(() => 'desktop-settings');
    expect(screen.queryByRole('status')).toBeNull();
    expect(later.callsOf('global_shortcut_route')).toEqual([]);
  });
});
