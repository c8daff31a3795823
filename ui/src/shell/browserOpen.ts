// Loaded on first use: opens a URL in the user's default browser.
import { invoke } from '../bridge';

export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:shell|open', { path: url });
}
