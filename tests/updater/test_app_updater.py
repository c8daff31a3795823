"""The updater facility inside the real application: the page's "plugin:updater|check" reads a
signed manifest served over TLS on loopback, and "plugin:updater|download_and_install" refuses to
touch a copy that its installer did not put in place (the build tree), with a sentence the page
shows."""

import base64
import pathlib
import subprocess
import sys
import tarfile
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness import App, Process, XServer, wait_until  # noqa: E402


@pytest.fixture(scope="module")
def update_server():
    work = pathlib.Path(tempfile.mkdtemp(prefix="talvora-updates-"))
    served = work / "served"
    served.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", str(work / "key.pub"), "-s", str(work / "key")],
                   check=True, capture_output=True)
    subprocess.run(["/bin/sh", str(REPO / "devservices" / "recognition" / "make_cert.sh"),
                    str(work / "tls")], check=True)
    port_file = work / "port"
    server = Process(["/usr/bin/python3", str(HERE / "update_server.py"), "--root", str(served),
                      "--cert", str(work / "tls" / "server.pem"), "--key",
                      str(work / "tls" / "server.key"), "--port-file", str(port_file)])
    wait_until(port_file.exists, timeout=30, what="the update server")
    base = f"https://127.0.0.1:{port_file.read_text().strip()}"

    package = served / "talvora-9.1.0-linux-x86_64.tar.gz"
    with tarfile.open(package, "w:gz") as tar:
        tar.add(str(REPO / "README.md"), arcname="talvora-9.1.0-linux-x86_64/README.md")
    subprocess.run(["/usr/bin/python3", str(REPO / "scripts" / "release"), "--key",
                    str(work / "key"), "--package", str(package), "--url-base", base,
                    "--notes", "Better answers"], check=True, capture_output=True)
    yield {
        "TALVORA_DEV_UPDATE_ENDPOINT": f"{base}/latest.json",
        "TALVORA_DEV_UPDATE_PUBKEY": base64.b64encode((work / "key.pub").read_bytes()).decode(),
        "TALVORA_DEV_CA_FILE": str(work / "tls" / "ca.pem"),
    }
    server.stop()
    subprocess.run(["rm", "-rf", str(work)], check=False)


@pytest.fixture(scope="module")
def xserver():
    server = XServer()
    yield server
    server.stop()


def test_page_sees_the_offer_and_a_clear_refusal(xserver, update_server):
    app = App(xserver, extra_env=update_server)
    try:
        offer = app.value("plugin:updater|check")
        assert offer["version"] == "9.1.0"
        assert offer["currentVersion"] == "2.2.0"
        assert offer["body"] == "Better answers"
        reply = app.invoke("plugin:updater|download_and_install")
        assert not reply["ok"]
        assert "was not installed with its installer" in reply["error"], reply
    finally:
        app.stop()
