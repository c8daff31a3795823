// The shell's two bridge scripts as the web view runs them: the page's invoke() goes through the
// isolated world to the native handler, and every reply, however malformed, settles the call.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

type Reply = () => Promise<unknown>;
let nextReply: Reply = () => Promise.resolve('{"ok":true,"value":null}');
const posted: string[] = [];

// Both worlds share one document in the web view; here they share a document and a window of
// their own, so that the test set-up's clean-up of the real window is not in the way.
const ORIGIN = 'talvora://app';
const frame: Record<string, unknown> = { location: { origin: ORIGIN } };
frame.top = frame;
frame.webkit = {
  messageHandlers: {
    talvora: {
      postMessage: (text: string) => {
        posted.push(text);
        return nextReply();
      },
    },
  },
};
const frameDocument = document.implementation.createHTMLDocument();

function load(name: string): void {
  const text = readFileSync(resolve(__dirname, '../../../src/shell/gtk/bridge', name), 'utf8');
  new Function('window', 'document', 'globalThis', text.replaceAll('@APP_ORIGIN@', ORIGIN))(
    frame,
    frameDocument,
    frame,
  );
}

beforeAll(() => {
  load('isolated_world.js');
  load('page_world.js');
});

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
}
const bridge = (): Bridge => frame.__TALVORA__ as Bridge;

describe('the bridge scripts', () => {
  it('carries the command and its arguments to the native handler and its value back', async () => {
    nextReply = () => Promise.resolve('{"ok":true,"value":{"n":3}}');
    await expect(bridge().invoke('get_state', { a: 1 })).resolves.toEqual({ n: 3 });
    expect(JSON.parse(posted.at(-1)!)).toEqual({ cmd: 'get_state', args: { a: 1 } });
    nextReply = () => Promise.resolve('{"ok":false,"error":"no such command"}');
    await expect(bridge().invoke('nope')).rejects.toBe('no such command');
  });

  it.each([
    ['no reply at all', () => Promise.resolve(undefined)],
    ['a number', () => Promise.resolve(7)],
    ['text that is not JSON', () => Promise.resolve('undefined')],
    ['JSON without ok', () => Promise.resolve('{"value":1}')],
    ['JSON null', () => Promise.resolve('null')],
    ['a failed message', () => Promise.reject(new Error('handler gone'))],
  ] as [string, Reply][])('answers the caller with an error for %s', async (_what, reply) => {
    nextReply = reply;
    await expect(bridge().invoke('get_state')).rejects.toEqual(expect.any(String));
  });
});
