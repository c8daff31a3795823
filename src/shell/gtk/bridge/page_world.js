// Runs in the page's own world of the top frame before the page's scripts: defines the bridge
// object window.__TALVORA__ with invoke, listen and their replies.
(() => {
  "use strict";
  if (window.top !== window || window.location.origin !== "@APP_ORIGIN@") return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map(); // event name -> Map(listener id -> handler)

  document.addEventListener("talvora-ipc-response", (event) => {
    const reply = JSON.parse(event.detail);
    const entry = pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(reply.value ?? null);
    else entry.reject(reply.error);
  });

  document.addEventListener("talvora-ipc-event", (event) => {
    const { event: name, payload } = JSON.parse(event.detail);
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler(payload);
      } catch (error) {
        console.error("[bridge] listener failed:", error);
      }
    }
  });

  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(
        new CustomEvent("talvora-ipc-request", { detail: JSON.stringify({ id, cmd, args }) }));
    });

  const listen = async (event, handler) => {
    const eventId = await invoke("plugin:event|listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, handler);
    return async () => {
      const handlers = listeners.get(event);
      if (!handlers || !handlers.delete(eventId)) return;
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  };

  Object.defineProperty(window, "__TALVORA__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();
