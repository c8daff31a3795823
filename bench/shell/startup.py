"""Time from exec to the page's first script, and the memory of every process once the page has
loaded, for the app and for WebKitGTK's MiniBrowser loading the same marker page.

Both programs load http://127.0.0.1:<port>/page?run=ID; the page's first inline script reports
performance.timeOrigin + performance.now() (epoch milliseconds) back over HTTP. The bench
records the epoch time right before it spawns the program. Runs alternate between the two
programs (and which goes first) so that load on the machine affects both alike."""

import time
import uuid

from common import MINIBROWSER, MarkerServer, Spawned, summary, tree_memory, wait_quiet


def _one(session, server, kind, binary, settle, extra_env=None):
    run = uuid.uuid4().hex[:12]
    env, home = session.env_for(kind)
    url = server.url(run)
    if kind == "talvora":
        env["TALVORA_DEV_URL"] = url
        env.update(extra_env or {})
        args = [binary]
    else:
        args = [MINIBROWSER, url]
    proc = Spawned(args, env, home / "out.log")
    try:
        events = server.wait_mark(run, timeout=45.0)
        if events is None:
            raise RuntimeError(f"{kind}: no marker within 45 s; see {home / 'out.log'}")
        result = {
            "first_script_ms": (events["first_script"] - proc.exec_epoch) * 1000.0,
            "page_request_ms": (events["page_request"] - proc.exec_epoch) * 1000.0,
            "time_origin_ms": (events["time_origin"] - proc.exec_epoch) * 1000.0,
            "mark_arrival_ms": (events["mark_arrival"] - proc.exec_epoch) * 1000.0,
        }
        if settle:
            result["settle_s"] = wait_quiet(proc.pid)
            result["memory"] = tree_memory(proc.pid)
        return result
    finally:
        proc.stop()


def bench(session, binary, runs=10, settle=True, extra_env=None, log=print):
    server = MarkerServer()
    results = {"talvora": [], "minibrowser": []}
    try:
        # One unmeasured run of each warms the page cache.
        for kind in ("talvora", "minibrowser"):
            _one(session, server, kind, binary, settle=False, extra_env=extra_env)
        for i in range(runs):
            order = ("talvora", "minibrowser") if i % 2 == 0 else ("minibrowser", "talvora")
            for kind in order:
                r = _one(session, server, kind, binary, settle, extra_env)
                results[kind].append(r)
                mem = r.get("memory")
                log(f"  run {i + 1:2d} {kind:11s} first script {r['first_script_ms']:7.1f} ms"
                    f"  (page request {r['page_request_ms']:7.1f} ms)"
                    + (f"  PSS {mem['pss_mb']:6.1f} MB RSS {mem['rss_mb']:6.1f} MB"
                       f" distinct {mem['alone_mb'] or 0:6.1f} MB"
                       f" (other processes using WebKit: {mem['other_webkit_processes']})"
                       if mem else ""))
                time.sleep(0.3)
    finally:
        server.stop()
    return summarize(results)


def summarize(results):
    out = {"runs": results, "summary": {}}
    for kind, rs in results.items():
        s = {
            "first_script_ms": summary([r["first_script_ms"] for r in rs]),
            "page_request_ms": summary([r["page_request_ms"] for r in rs]),
        }
        if rs and "memory" in rs[0]:
            s["pss_mb"] = summary([r["memory"]["pss_mb"] for r in rs])
            s["rss_mb"] = summary([r["memory"]["rss_mb"] for r in rs])
            s["alone_mb"] = summary([r["memory"]["alone_mb"] for r in rs])
            s["other_webkit_processes"] = max(r["memory"]["other_webkit_processes"] for r in rs)
            s["per_process_pss_mb"] = per_process(rs)
        out["summary"][kind] = s
    a = out["summary"]["talvora"]["first_script_ms"]
    b = out["summary"]["minibrowser"]["first_script_ms"]
    if a.get("n") and b.get("n"):
        out["summary"]["ratio_first_script"] = a["median"] / b["median"]
        # Paired ratios: each app run against the MiniBrowser run next to it.
        pairs = [x["first_script_ms"] / y["first_script_ms"]
                 for x, y in zip(results["talvora"], results["minibrowser"])]
        out["summary"]["paired_ratio_first_script"] = summary(pairs)
    return out


def per_process(rs):
    """Median PSS per process name across runs (names summed within a run)."""
    names = {}
    for r in rs:
        per = {}
        for p in r["memory"]["processes"]:
            per[p["name"]] = per.get(p["name"], 0) + p["pss_kb"] / 1024.0
        for name, v in per.items():
            names.setdefault(name, []).append(v)
    return {name: summary(v)["median"] for name, v in names.items()}
