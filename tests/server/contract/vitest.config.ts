// The contract suite: the page's own client code against a running backend, under Node. No
// imports here: this folder has no node_modules of its own (the runner uses ui's).
const here = new URL('.', import.meta.url).pathname;

export default {
  root: here,
  test: {
    environment: 'node',
    // No results cache in the source tree (the files run in a fixed order anyway).
    cache: false as const,
    globals: true,
    include: ['cases/**/*.test.ts'],
    setupFiles: ['./setup.ts'],
    // One backend, shared accounts per file: files run one after the other, cases in order.
    fileParallelism: false,
    sequence: {
      concurrent: false,
      // Files in name order, over-long bodies last: a backend without limits keeps them, and
      // every later read of its state would carry them.
      sequencer: class {
        async shard<T>(files: T[]): Promise<T[]> {
          return files;
        }
        async sort<T extends { moduleId: string }>(files: T[]): Promise<T[]> {
          const key = (f: T) => `${f.moduleId.endsWith('/overlong.test.ts') ? 1 : 0}${f.moduleId}`;
          return [...files].sort((x, y) => key(x).localeCompare(key(y)));
        }
      },
    },
    // A loaded two-core machine, a backend that may be starting up: limits are generous and no
    // case measures time.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // The page's own log lines are noise here; its warnings and errors are shown.
    onConsoleLog: (_log: string, type: 'stdout' | 'stderr') => type === 'stderr',
  },
};
