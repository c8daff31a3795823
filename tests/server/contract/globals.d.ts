// Types of the suite's globals, from the page's own packages (this folder has none).
/// <reference path="../../../ui/node_modules/vitest/globals.d.ts" />
/// <reference path="../../../ui/node_modules/vite/client.d.ts" />
