#!/usr/bin/python3
"""Shell benchmarks: start-up to the first page script, memory of the process tree, and the
page bridge's round trip. Everything runs on a private Xvfb and a private session bus.

    /usr/bin/python3 bench/shell/run.py [--bin build/bench/src/talvora] [--runs 10]
                                        [--calls 2000] [--only startup,memory,ipc]
                                        [--json out.json]
"""

import argparse
import datetime
import os
import platform
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import common  # noqa: E402
import ipc  # noqa: E402
import memory  # noqa: E402
import startup  # noqa: E402

TARGET_FIRST_SCRIPT_RATIO = 1.15
TARGET_PSS_MB = 170.0
TARGET_IPC_MEDIAN_MS = 0.5


def verdict(ok):
    return "meets target" if ok else "MISSES target"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("TALVORA_BIN", str(common.DEFAULT_BIN)),
                    help="the talvora executable (default: build/bench/src/talvora)")
    ap.add_argument("--runs", type=int, default=10, help="runs per program for start-up/memory")
    ap.add_argument("--calls", type=int, default=2000, help="bridge calls per command")
    ap.add_argument("--only", default="startup,memory,ipc",
                    help="comma-separated subset of startup, memory, ipc")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment for the app (not for MiniBrowser), e.g. to try a "
                         "setting of the engine")
    ap.add_argument("--json", help="write every sample and summary to this file")
    opts = ap.parse_args()

    binary = Path(opts.bin).resolve()
    if not binary.exists():
        sys.exit(f"no executable at {binary}; build it first (see bench/shell/README.md)")
    only = set(opts.only.split(","))
    extra_env = dict(kv.split("=", 1) for kv in opts.env)

    report = {
        "when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "binary": str(binary),
        "extra_env": extra_env,
        "host": platform.node(),
        "cpus": os.cpu_count(),
        "load_average_at_start": os.getloadavg(),
        "webkitgtk": subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwebkit2gtk-4.1-0"],
                                    capture_output=True, text=True).stdout,
    }
    print(f"talvora: {binary}\nload average at start: "
          + " ".join(f"{x:.2f}" for x in report["load_average_at_start"]))

    session = common.Session()
    try:
        if "startup" in only:
            print(f"\n== First page script and memory on the marker page ({opts.runs} runs each)")
            s = startup.bench(session, binary, runs=opts.runs, extra_env=extra_env)
            report["startup"] = s
        if "memory" in only:
            print(f"\n== Memory with the embedded page ({opts.runs} runs)")
            report["memory"] = memory.bench(session, binary, runs=opts.runs, extra_env=extra_env)
        if "ipc" in only:
            print(f"\n== Page bridge round trip ({opts.calls} sequential calls per command)")
            report["ipc"] = ipc.bench(session, binary, calls=opts.calls, extra_env=extra_env)
    finally:
        session.stop()
    report["load_average_at_end"] = os.getloadavg()

    print("\n== Summary")
    if "startup" in report:
        s = report["startup"]["summary"]
        ratio = s["ratio_first_script"]
        print(f"first script, talvora     : {common.fmt(s['talvora']['first_script_ms'], ' ms')}")
        print(f"first script, MiniBrowser : {common.fmt(s['minibrowser']['first_script_ms'], ' ms')}")
        print(f"ratio of medians {ratio:.3f} (paired runs: "
              f"{common.fmt(s['paired_ratio_first_script'], '', 3)}); target <= "
              f"{TARGET_FIRST_SCRIPT_RATIO}: {verdict(ratio <= TARGET_FIRST_SCRIPT_RATIO)}")
        for kind in ("talvora", "minibrowser"):
            print(f"marker page, {kind:11s} PSS {common.fmt(s[kind]['pss_mb'], ' MB')}")
            print(f"marker page, {kind:11s} RSS {common.fmt(s[kind]['rss_mb'], ' MB')}")
            print(f"marker page, {kind:11s} distinct resident pages "
                  f"{common.fmt(s[kind]['alone_mb'], ' MB')}")
            print("    per process (median PSS MB): " + ", ".join(
                f"{k} {v:.1f}" for k, v in sorted(s[kind]["per_process_pss_mb"].items())))
            if s[kind]["other_webkit_processes"]:
                print(f"    note: up to {s[kind]['other_webkit_processes']} other processes "
                      "using WebKit ran during the samples; they share library pages and lower "
                      "the PSS")
    if "memory" in report:
        m = report["memory"]["summary"]
        print(f"embedded page, talvora PSS {common.fmt(m['pss_mb'], ' MB')}; target < "
              f"{TARGET_PSS_MB:.0f} MB: {verdict(m['pss_mb']['median'] < TARGET_PSS_MB)}")
        print(f"embedded page, talvora RSS {common.fmt(m['rss_mb'], ' MB')}")
        print(f"embedded page, talvora distinct resident pages {common.fmt(m['alone_mb'], ' MB')}")
        if m["other_webkit_processes"]:
            print(f"    note: up to {m['other_webkit_processes']} other processes using WebKit ran "
                  "during the samples; they share library pages and lower the PSS")
        print("    per process (median PSS MB): " + ", ".join(
            f"{k} {v:.1f}" for k, v in sorted(m["per_process_pss_mb"].items())))
    if "ipc" in report:
        for cmd, r in report["ipc"].items():
            print(f"bridge {cmd:24s} median {r['median_ms']:.3f} ms, p99 {r['p99_ms']:.1f} ms, "
                  f"mean {r['mean_ms']:.3f} ms; target median < {TARGET_IPC_MEDIAN_MS} ms: "
                  f"{verdict(r['median_ms'] < TARGET_IPC_MEDIAN_MS)}")
    if opts.json:
        common.write_json(opts.json, report)
        print(f"\nwrote {opts.json}")


if __name__ == "__main__":
    main()
