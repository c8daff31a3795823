"""The recognition stand-in refuses what the real service refuses and ends streams like it.

Run: /usr/bin/python3 -m pytest devservices/recognition
"""

import asyncio
import json
import os
import socket
import ssl
import sys
import tempfile
import time

import pytest
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import recognition_keys  # noqa: E402
from standin_process import KEY, KEY_SECRET, QUERY, running_standin  # noqa: E402


@pytest.fixture(scope="module")
def standin():
    with running_standin("--idle-timeout", "1") as (tmp, port):
        context = ssl.create_default_context(cafile=os.path.join(tmp, "ca.pem"))
        yield f"wss://localhost:{port}", context


def status_of(url, context, headers):
    async def attempt():
        try:
            async with websockets.connect(url, ssl=context, extra_headers=headers):
                return 101
        except websockets.exceptions.InvalidStatusCode as refused:
            return refused.status_code
    return asyncio.run(attempt())


@pytest.mark.parametrize("path,headers,status", [
    ("/v1/listen?" + QUERY, {"Authorization": "Token " + KEY}, 101),
    ("/v1/listen?" + QUERY, {"Authorization": "Token other"}, 401),
    ("/v1/listen?" + QUERY, {"Authorization": "Bearer " + KEY}, 401),
    ("/v1/listen?" + QUERY, {}, 401),
    ("/v1/listen?" + QUERY.replace("model=nova-3&", "") + "&model=nova-3",
     {"Authorization": "Token " + KEY}, 400),
    ("/v2/listen?" + QUERY, {"Authorization": "Token " + KEY}, 404),
])
def test_upgrade_checks(standin, path, headers, status):
    base, context = standin
    assert status_of(base + path, context, headers) == status


def test_close_stream_flushes_metadata_and_closes_normally(standin):
    base, context = standin

    async def session():
        async with websockets.connect(base + "/v1/listen?" + QUERY, ssl=context,
                                      extra_headers={"Authorization": "Token " + KEY}) as ws:
            await ws.send(json.dumps({"type": "KeepAlive"}))
            await ws.send(bytes(3200))
            await ws.send(json.dumps({"type": "CloseStream"}))
            messages = [json.loads(m) async for m in ws]
            return messages, ws.close_code

    messages, code = asyncio.run(session())
    assert messages[-1]["type"] == "Metadata"
    assert code == 1000


def test_idle_connection_is_closed_by_the_service(standin):
    base, context = standin

    async def session():
        async with websockets.connect(base + "/v1/listen?" + QUERY, ssl=context,
                                      extra_headers={"Authorization": "Token " + KEY}) as ws:
            await ws.wait_closed()
            return ws.close_code

    assert asyncio.run(session()) == 1011


@pytest.mark.parametrize("key,status", [
    (recognition_keys.mint(KEY_SECRET, "s1", time.time() + 60), 101),
    (recognition_keys.mint(KEY_SECRET, "s1", time.time() - 1), 401),
    (recognition_keys.mint("another-secret", "s1", time.time() + 60), 401),
    (recognition_keys.mint(KEY_SECRET, "s1", time.time() + 60)[:-2] + "AA", 401),
], ids=["temporary", "expired", "other-secret", "altered"])
def test_temporary_keys_are_checked_when_a_connection_opens(standin, key, status):
    base, context = standin
    assert status_of(base + "/v1/listen?" + QUERY, context, {"Authorization": "Token " + key}) == status


@pytest.fixture(scope="module")
def controlled():
    """A stand-in with its fault control socket; yields (url, context, send_command)."""
    with tempfile.TemporaryDirectory() as control_dir:
        control = os.path.join(control_dir, "control")
        with running_standin("--control", control) as (tmp, port):
            def command(line):
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(control)
                    s.sendall(line.encode() + b"\n")
                    return s.makefile().readline().strip()

            context = ssl.create_default_context(cafile=os.path.join(tmp, "ca.pem"))
            yield f"wss://localhost:{port}/v1/listen?{QUERY}", context, command


def test_refusals_count_down_and_carry_their_status(controlled):
    url, context, command = controlled
    auth = {"Authorization": "Token " + KEY}
    assert command("refuse 2 503") == "ok"
    assert [status_of(url, context, auth) for _ in range(3)] == [503, 503, 101]
    assert command("refuse 1") == "ok"
    assert [status_of(url, context, auth) for _ in range(2)] == [401, 101]
    assert command("explode").startswith("error: ")
    assert command("reset 999").startswith("error: ")


@pytest.mark.parametrize("fault", ["close", "reset", "stall"])
def test_connection_faults_end_or_silence_the_newest_connection(controlled, fault):
    url, context, command = controlled

    async def session():
        ws = await websockets.connect(url, ssl=context, ping_interval=None,
                                      extra_headers={"Authorization": "Token " + KEY})
        try:
            await ws.send(json.dumps({"type": "KeepAlive"}))
            await asyncio.sleep(0.2)  # the stand-in has registered the connection
            assert await asyncio.get_running_loop().run_in_executor(None, command, fault) == "ok"
            if fault == "stall":
                pong = await ws.ping()
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(pong, 2)
                return "silent"
            try:
                await asyncio.wait_for(ws.recv(), 5)
            except websockets.exceptions.ConnectionClosed as closed:
                return closed.code
        finally:
            ws.transport.abort()  # no closing handshake, also with a peer that does not read

    expected = {"close": 1011, "reset": 1006, "stall": "silent"}[fault]
    assert asyncio.run(session()) == expected


def test_silent_handshake_never_answers(controlled):
    url, context, command = controlled
    assert command("silent-handshake") == "ok"

    async def attempt():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(websockets.connect(url, ssl=context, extra_headers={
                "Authorization": "Token " + KEY}), 2)

    asyncio.run(attempt())
    assert status_of(url, context, {"Authorization": "Token " + KEY}) == 101  # only the next one


def test_held_handshakes_are_answered_when_released(controlled):
    url, context, command = controlled
    assert command("silent-handshake 2") == "ok"

    async def attempts():
        auth = {"Authorization": "Token " + KEY}
        held = [asyncio.ensure_future(asyncio.to_thread(status_of, url, context, auth))
                for _ in range(2)]
        done, _ = await asyncio.wait(held, timeout=1)
        assert not done  # both are held
        assert await asyncio.to_thread(command, "release-handshakes") == "ok"
        return await asyncio.wait_for(asyncio.gather(*held), 10)

    assert asyncio.run(attempts()) == [503, 503]
    assert status_of(url, context, {"Authorization": "Token " + KEY}) == 101
