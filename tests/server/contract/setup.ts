// The smallest browser the page's client code needs under Node: a `window` that carries the
// desktop bridge's stand-in, and FileReader (for the résumé upload). Each case starts signed
// out, without a session token, with the page's stores as after a start.
import { setSessionToken, setTokenProvider } from '../../../ui/src/api/client';
import { getValidAccessToken, onAuthInvalidated } from '../../../ui/src/auth/credentials';
import { resetLifecycle } from '../../../ui/src/lifecycle/sessionLifecycle';
import { audioStore, initialAudioFields } from '../../../ui/src/stores/audioStore';
import { initialSessionFields, sessionStore } from '../../../ui/src/stores/sessionStore';
import { bridge, configurePage, installBridge, recordFetches, sent } from './harness';

const g = globalThis as unknown as { window?: unknown; FileReader?: unknown };
g.window ??= globalThis;

if (g.FileReader === undefined) {
  // Only what the page's upload uses: readAsArrayBuffer with onload/onerror.
  class NodeFileReader {
    result: ArrayBuffer | null = null;
    error: Error | null = null;
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    readAsArrayBuffer(blob: Blob): void {
      blob.arrayBuffer().then(
        (bytes) => {
          this.result = bytes;
          this.onload?.();
        },
        (err: unknown) => {
          this.error = err instanceof Error ? err : new Error(String(err));
          this.onerror?.();
        },
      );
    }
  }
  g.FileReader = NodeFileReader;
}

configurePage();
installBridge();
recordFetches();
// As the signed-in page does: every request asks the credential code for a valid token (also in
// the cases' beforeAll fixtures, which run before any beforeEach).
setTokenProvider(getValidAccessToken);

beforeEach(() => {
  bridge.tokens = null;
  sent.length = 0;
  sessionStore.setState(initialSessionFields());
  audioStore.setState(initialAudioFields());
  setSessionToken(null);
  setTokenProvider(getValidAccessToken);
  onAuthInvalidated(null);
});

afterEach(() => {
  // No heartbeat, key check or batch timer outlives its case.
  resetLifecycle();
  setSessionToken(null);
  vi.restoreAllMocks();
});
