#!/usr/bin/env python3
"""Latency talvora-server adds to a streamed answer from a language model.

talvora-server (provider = openai) in front of the model server stand-in
(devservices/models/server.py), one signed-in account, and answers asked through
POST /api/generate-response one after another. The stand-in records time.monotonic() when it writes
each token; this script records time.monotonic() when each chunk of the page's stream arrives (the
same clock: one machine). The stand-in sends one token per `--token-delay`, so every token reaches
the page as a chunk of its own and chunk i is token i.

Reported: the first token's latency (stand-in's first token → first chunk out of the server) and
the added latency per chunk, median and p99 over every chunk of every answer.

Runs itself in a private network namespace (unshare -n) so that its ports collide with nobody.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEFAULT_BIN = REPO / "build/dev/server/src/main/talvora-server"
STANDIN = REPO / "devservices/models/server.py"
PORT = 8787
MODEL_PORT = 8790
PASSWORD = "bench-password-123"


def call(method, path, body=None, headers=None, port=PORT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    data = json.dumps(body).encode() if body is not None else None
    conn.request(method, path, body=data, headers={"Content-Type": "application/json",
                                                   **(headers or {})})
    r = conn.getresponse()
    text = r.read()
    conn.close()
    return r.status, text


def wait_for(check, what, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError(f"{what} did not come up")


def streamed_answer(token, question):
    """The arrival time of each chunk of one answer, and its text."""
    body = json.dumps({"transcription": question, "conversation_history": []}).encode()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"POST /api/generate-response HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/json\r\nAuthorization: Bearer " + token.encode() +
              b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    f = s.makefile("rb", buffering=0)
    status = f.readline()
    if b" 200 " not in status:
        raise RuntimeError(f"generate-response: {status!r}")
    while f.readline() not in (b"\r\n", b""):
        pass
    arrivals, text = [], b""
    while True:
        size = int(f.readline().strip(), 16)
        when = time.monotonic()
        if size == 0:
            break
        data = b""
        while len(data) < size:
            data += f.read(size - len(data))
        f.read(2)
        arrivals.append(when)
        text += data
    s.close()
    return arrivals, text.decode()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--answers", type=int, default=20, help="answers asked, one after another")
    p.add_argument("--tokens", type=int, default=100, help="tokens per answer")
    p.add_argument("--token-delay", type=float, default=0.02, help="s between tokens")
    p.add_argument("--bin", default=os.environ.get("TALVORA_SERVER_BIN", str(DEFAULT_BIN)))
    p.add_argument("--json", default=str(Path(__file__).parent / "results/latest.json"))
    args = p.parse_args()

    if os.environ.get("TALVORA_BENCH_NETNS") != "1":
        env = dict(os.environ, TALVORA_BENCH_NETNS="1")
        cmd = "ip link set lo up && exec " + " ".join(
            subprocess.list2cmdline([x]) for x in [sys.executable, __file__, *sys.argv[1:]])
        sys.exit(subprocess.run(["unshare", "-n", "bash", "-c", cmd], env=env).returncode)

    work = tempfile.mkdtemp(prefix="talvora-bench-answers-")
    config = Path(work) / "server.conf"
    config.write_text(f"listen = 127.0.0.1:{PORT}\npublic_url = http://127.0.0.1:{PORT}\n"
                      f"database = sqlite:{work}/bench.db\njwt_secret = {'b' * 48}\n"
                      f"recognition_secret = {'r' * 48}\nprovider = openai\n"
                      f"model_base_url = http://127.0.0.1:{MODEL_PORT}/v1\n"
                      "model_api_key = bench-key\nanswer_model = standin\n")
    procs = []
    try:
        procs.append(subprocess.Popen([sys.executable, str(STANDIN), "--port", str(MODEL_PORT),
                                       "--key", "bench-key", "--quiet"]))
        r = subprocess.run([args.bin, "user", "add", "bench@example.test", "--credits", "3",
                            "--config", str(config)], input=PASSWORD + "\n", text=True,
                           capture_output=True)
        if r.returncode != 0:
            raise RuntimeError(f"user add: {r.stderr.strip()}")
        log = open(Path(work) / "server.log", "w")
        procs.append(subprocess.Popen([args.bin, "serve", "--config", str(config)], stdout=log,
                                      stderr=subprocess.STDOUT))
        wait_for(lambda: call("GET", "/healthz")[0] == 200, "talvora-server")
        wait_for(lambda: call("GET", "/dev/state", port=MODEL_PORT)[0] == 200, "the stand-in")
        status, text = call("POST", "/auth/v1/token?grant_type=password",
                            {"email": "bench@example.test", "password": PASSWORD},
                            {"apikey": "dev-anon-key"})
        if status != 200:
            raise RuntimeError(f"sign-in: {status} {text[:200]!r}")
        token = json.loads(text)["access_token"]
        call("POST", "/dev/config", {"token_count": args.tokens, "token_delay": args.token_delay,
                                     "answer": "".join(f"t{i:03d} " for i in range(args.tokens))},
             port=MODEL_PORT)

        first, per_chunk = [], []
        for n in range(args.answers + 1):  # the first answer warms up and is not counted
            arrivals, text = streamed_answer(token, f"Question {n}?")
            sent = json.loads(call("GET", "/dev/state", port=MODEL_PORT)[1])["sent"]
            if len(arrivals) != len(sent):
                raise RuntimeError(f"{len(sent)} tokens sent, {len(arrivals)} chunks received "
                                   "(tokens coalesced: raise --token-delay)")
            if n == 0:
                continue
            first.append((arrivals[0] - sent[0]) * 1000)
            per_chunk += [(a - s) * 1000 for a, s in zip(arrivals, sent)]
        result = {
            "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "loadavg_at_end": os.getloadavg(),
            "answers": args.answers, "tokens_per_answer": args.tokens,
            "token_delay_s": args.token_delay,
            "first_chunk_ms": {"median": round(statistics.median(first), 2),
                               "p99": round(percentile(first, 99), 2),
                               "max": round(max(first), 2)},
            "per_chunk_ms": {"median": round(statistics.median(per_chunk), 2),
                             "p99": round(percentile(per_chunk, 99), 2),
                             "max": round(max(per_chunk), 2), "chunks": len(per_chunk)},
        }
        print(json.dumps(result, indent=2))
        Path(args.json).parent.mkdir(parents=True, exist_ok=True)
        Path(args.json).write_text(json.dumps(result, indent=2) + "\n")
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
