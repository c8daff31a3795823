/** Opens a URL in the default browser; rejects when that is not possible. */
export async function openInDefaultBrowser(url: string): Promise<void> {
  const mod = await import('./browserOpen');
  await mod.openUrl(url);
}

/** Opens a web page in the default browser, or in a new web-view window when that fails. */
export async function openWebPage(url: string): Promise<void> {
  try {
    await openInDefaultBrowser(url);
  } catch {
    window.open(url, '_blank');
  }
}
