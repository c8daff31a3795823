// Runs in the shell's isolated script world of the top frame only. It alone can reach the
// native message handler; the page reaches it through DOM events carrying JSON text.
(() => {
  "use strict";
  const APP_ORIGIN = "@APP_ORIGIN@";
  if (window.top !== window || window.location.origin !== APP_ORIGIN) return;
  const handler = window.webkit.messageHandlers.talvora;

  const respond = (id, envelope) => {
    document.dispatchEvent(
      new CustomEvent("talvora-ipc-response", { detail: JSON.stringify({ id, ...envelope }) }));
  };

  document.addEventListener("talvora-ipc-request", (event) => {
    if (typeof event.detail !== "string") return;
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch {
      return;
    }
    const id = request.id;
    handler.postMessage(JSON.stringify({ cmd: request.cmd, args: request.args ?? {} })).then(
      (reply) => respond(id, JSON.parse(reply)),
      (error) => respond(id, { ok: false, error: String(error && error.message ? error.message : error) }));
  });

  // Called by the shell with the JSON text of { event, payload }.
  globalThis.__talvoraDeliver = (json) => {
    document.dispatchEvent(new CustomEvent("talvora-ipc-event", { detail: json }));
  };
})();
