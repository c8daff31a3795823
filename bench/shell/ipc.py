"""Round trip of the page bridge: N sequential `await window.__TALVORA__.invoke(cmd, args)` from
the page, timed inside the page. The app runs its embedded page under WebKitWebDriver (the
end-to-end harness); the loop runs in one execute_async_script.

The page's clock is coarse (WebKit rounds performance.now() to 1 ms when the page is not
cross-origin isolated), so single calls cannot be timed below a millisecond. The figures are:
- median: the median of per-call times of blocks of consecutive calls (block time / length);
- p99: the 99th percentile of single calls on the raw clock (true to one clock grain);
- mean: all calls' time over their number;
- edge-timed: each call started right on a clock step and timed to the next step after the
  reply, minus the time still left to that step (found by counting clock polls, calibrated per
  grain). It is exact on an idle machine, but the spinning between calls lets other processes
  take the cores, so on a loaded machine it reads high."""

import os

from common import summary

# Commands timed: a facility command answered on the main thread, and application commands that
# go through the command dispatcher's thread pool.
COMMANDS = [
    ("plugin:event|unlisten", {"event": "bench", "eventId": 1}),
    ("set_opacity", {"opacity": 1}),
    ("take_pending_deep_link", {}),
]

LOOP = """
const [cmd, args, n, warmup, block, done] = arguments;
(async () => {
  const invoke = window.__TALVORA__.invoke;
  const now = () => performance.now();
  let failures = 0, lastError = null;
  const call = async () => {
    try { await invoke(cmd, args); } catch (e) { failures++; lastError = String(e); }
  };
  // The clock's grain: the smallest step performance.now() takes.
  let grain = Infinity;
  for (let i = 0, prev = now(); i < 50; ) {
    const t = now();
    if (t !== prev) { grain = Math.min(grain, t - prev); prev = t; i++; }
  }
  // Sub-grain timing: start each call right on a clock step, and after it spin until the next
  // step, counting polls; the polls' share of a grain is the time left to that step.
  const toEdge = () => {
    const t0 = now();
    let t, polls = 0;
    while ((t = now()) === t0) polls++;
    return [t, polls];
  };
  const pollsPerGrain = [];
  for (let i = 0; i < 200; i++) {
    toEdge();
    pollsPerGrain.push(toEdge()[1]);
  }
  pollsPerGrain.sort((a, b) => a - b);
  const polls = pollsPerGrain[pollsPerGrain.length >> 1];
  for (let i = 0; i < warmup; i++) await call();
  const fine = new Array(n);
  for (let i = 0; i < n; i++) {
    const [a] = toEdge();
    await call();
    const [b, left] = toEdge();
    fine[i] = b - a - Math.min(left / polls, 1) * grain;
  }
  const single = new Array(n);
  const start = now();
  for (let i = 0; i < n; i++) {
    const a = now();
    await call();
    single[i] = now() - a;
  }
  const total = now() - start;
  const blocks = [];
  for (let b = 0; b < Math.floor(n / block); b++) {
    const a = now();
    for (let j = 0; j < block; j++) await call();
    blocks.push((now() - a) / block);
  }
  done({ fine, single, total, blocks, grain, polls, failures, lastError });
})().catch((e) => done({ error: String(e) }));
"""

def bench(session, binary, calls=2000, block=10, warmup=200, extra_env=None, log=print):
    import harness

    os.environ["TALVORA_BIN"] = str(binary)
    env = {"DBUS_SESSION_BUS_ADDRESS": session.bus_address, **(extra_env or {})}
    app = harness.App(session.xserver, extra_env=env)
    results = {}
    try:
        app.driver.set_script_timeout(600)
        for cmd, args in COMMANDS:
            r = app.driver.execute_async_script(LOOP, cmd, args, calls, warmup, block)
            if "error" in r:
                raise RuntimeError(f"{cmd}: {r['error']}")
            fine = summary(r["fine"])
            single = summary(r["single"])
            blocks = summary(r["blocks"])
            entry = {
                "calls": calls,
                "block": block,
                # Headline figures: the median per call from blocks of consecutive calls (the
                # block's time over its length, so below the clock's grain), the p99 per call
                # from the raw clock (good to one grain), and the mean over all calls.
                "median_ms": blocks["median"],
                "p99_ms": single["p99"],
                "mean_ms": r["total"] / calls,
                "per_call_in_blocks_ms": blocks,
                "per_call_raw_clock_ms": single,
                "per_call_edge_timed_ms": fine,
                "clock_grain_ms": r["grain"],
                "polls_per_grain": r["polls"],
                "rejected": r["failures"],
                "last_error": r["lastError"],
            }
            log(f"  {cmd:24s} median {entry['median_ms']:.3f} ms (blocks of {block}, p99 of "
                f"blocks {blocks['p99']:.3f}) | p99 {single['p99']:.1f} ms (raw clock) | mean "
                f"{entry['mean_ms']:.3f} ms | edge-timed median {fine['median']:.3f} p99 "
                f"{fine['p99']:.3f} ms | grain {r['grain']:.3f} ms"
                + (f" | {r['failures']} of {warmup + 3 * calls} calls rejected: {r['lastError']}"
                   if r["failures"] else ""))
            results[cmd] = entry
    finally:
        app.stop()
    return results
