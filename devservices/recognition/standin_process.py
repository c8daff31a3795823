"""Starts the recognition stand-in for its own tests: on a free port, with a throwaway CA."""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QUERY = ("model=nova-3&encoding=linear16&sample_rate=16000&channels=1&punctuate=true"
         "&interim_results=true&endpointing=300&smart_format=true")
KEY = "pytest-key"
KEY_SECRET = "pytest-key-secret"


@contextlib.contextmanager
def running_standin(*extra_args):
    """A stand-in on a free port with a throwaway CA; yields (folder, port)."""
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["sh", os.path.join(HERE, "make_cert.sh"), tmp], check=True,
                       capture_output=True)
        port_file = os.path.join(tmp, "port")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "server.py"),
                                 "--cert", os.path.join(tmp, "server.pem"),
                                 "--key", os.path.join(tmp, "server.key"),
                                 "--port", "0", "--port-file", port_file, "--api-key", KEY,
                                 "--key-secret", KEY_SECRET, *extra_args])
        try:
            for _ in range(600):
                if os.path.exists(port_file):
                    break
                time.sleep(0.05)
            with open(port_file) as f:
                yield tmp, int(f.read())
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
