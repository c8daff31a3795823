"""Memory of the app with its own embedded page (app://main), once every process is idle:
RSS and PSS of the app and of its WebKit helpers, totalled."""

import time

from common import Spawned, summary, tree_memory, wait_quiet
from startup import per_process


def _one(session, binary, extra_env):
    env, home = session.env_for("talvora-page")
    env.pop("TALVORA_DEV_URL", None)
    env.update(extra_env or {})
    proc = Spawned([binary], env, home / "out.log")
    try:
        settle = wait_quiet(proc.pid, min_wait=3.0, max_wait=20.0)
        mem = tree_memory(proc.pid)
        if not any("WebProcess" in p["name"] for p in mem["processes"]):
            raise RuntimeError(f"no web process found; see {home / 'out.log'}")
        return {"settle_s": settle, "memory": mem}
    finally:
        proc.stop()


def bench(session, binary, runs=10, extra_env=None, log=print):
    rs = []
    for i in range(runs):
        r = _one(session, binary, extra_env)
        rs.append(r)
        m = r["memory"]
        log(f"  run {i + 1:2d} talvora (embedded page) PSS {m['pss_mb']:6.1f} MB "
            f"RSS {m['rss_mb']:6.1f} MB distinct {m['alone_mb'] or 0:6.1f} MB "
            f"(idle after {r['settle_s']:.1f} s; other processes using WebKit: "
            f"{m['other_webkit_processes']})")
        time.sleep(0.3)
    return {
        "runs": rs,
        "summary": {
            "pss_mb": summary([r["memory"]["pss_mb"] for r in rs]),
            "rss_mb": summary([r["memory"]["rss_mb"] for r in rs]),
            "alone_mb": summary([r["memory"]["alone_mb"] for r in rs]),
            "other_webkit_processes": max(r["memory"]["other_webkit_processes"] for r in rs),
            "per_process_pss_mb": per_process(rs),
        },
    }
