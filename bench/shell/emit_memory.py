#!/usr/bin/python3
"""Memory of the UI process per event delivered to the page.

The real app (`build/dev/src/talvora`, or $TALVORA_BIN) runs under WebKitWebDriver on a private
Xvfb. The page asks the shell, through its own bridge, to emit an event to itself ("plugin:event|
emit"), BATCH times in a row, and counts the deliveries; the anonymous PSS of the UI process is
read after every batch. With --invoke-only the page makes the same number of bridge calls that
emit nothing ("plugin:window|is_visible"), which separates the call's share from the delivery's.

    /usr/bin/python3 bench/shell/emit_memory.py [--batches 4] [--batch 10000] [--invoke-only]
"""
import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import App, XServer  # noqa: E402

LOOP = """
const [n, command, done] = arguments;
(async () => {
  let got = 0;
  const off = await window.__TALVORA__.listen('bench-echo', () => { got++; });
  for (let i = 0; i < n; i++) {
    await window.__TALVORA__.invoke(command, {
      event: 'bench-echo',
      payload: { is_final: i % 3 === 0, text: 'tell me about the time you scaled service ' + i },
    });
  }
  const t0 = Date.now();
  while (command === 'plugin:event|emit' && got < n && Date.now() - t0 < 20000) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await off();
  done(got);
})();
"""


def anon_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss_Anon:"):
            return int(line.split()[1])
    return 0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--batches", type=int, default=4)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--invoke-only", action="store_true")
    opts = ap.parse_args()
    command = "plugin:window|is_visible" if opts.invoke_only else "plugin:event|emit"
    xserver = XServer()
    app = App(xserver)
    try:
        app.driver.set_script_timeout(1800)
        ui = min(app.app_pids())
        app.driver.execute_async_script(LOOP, 2000, command)  # warm-up
        time.sleep(3)
        base = anon_kb(ui)
        print(f"{command}: UI process anonymous PSS {base} kB after the warm-up")
        for batch in range(1, opts.batches + 1):
            got = app.driver.execute_async_script(LOOP, opts.batch, command)
            time.sleep(5)
            now = anon_kb(ui)
            calls = batch * opts.batch
            print(f"after {calls} calls ({got} delivered in the last batch): {now} kB, "
                  f"+{now - base} kB, {1024 * (now - base) / calls:.0f} bytes a call", flush=True)
    finally:
        app.stop()
        xserver.stop()


if __name__ == "__main__":
    main()
