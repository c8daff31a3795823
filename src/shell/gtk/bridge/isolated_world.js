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

  // The native side answers with the JSON text of { ok, value } or { ok, error }. Anything else
  // (no reply at all when the answer was lost, text that is not that JSON) still answers the
  // caller, with an error, so that no call waits for ever.
  const envelopeOf = (reply) => {
    if (typeof reply !== "string") {
      return { ok: false, error: `invalid reply from the application: ${typeof reply}` };
    }
    try {
      const envelope = JSON.parse(reply);
      if (envelope !== null && typeof envelope === "object" && typeof envelope.ok === "boolean") {
        return envelope.ok ? { ok: true, value: envelope.value } : { ok: false, error: envelope.error };
      }
    } catch {
      // answered below
    }
    return { ok: false, error: "invalid reply from the application" };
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
      (reply) => respond(id, envelopeOf(reply)),
      (error) => respond(id, { ok: false, error: String(error && error.message ? error.message : error) }));
  });

  // Called by the shell with the JSON text of { event, payload }.
  globalThis.__talvoraDeliver = (json) => {
    document.dispatchEvent(new CustomEvent("talvora-ipc-event", { detail: json }));
  };
})();
