"""Concurrent use from Python threads, and the GIL released during work."""
import pathlib
import subprocess
import sys
import threading
import time

import _velk
from tls_helpers import connect, handshake, transfer


def test_handshakes_on_many_threads(client_ctx, server_ctx, pki):
    other = _velk.Context(3)
    other.load_cert_chain(pki.other_chain())
    swaps = []

    def callback(view, name):
        if name == "other.test":
            view.swap_context(other)
            swaps.append(name)

    server_ctx.set_sni_callback(callback)
    client_ctx.set_fingerprint(_velk.Fingerprint(supported_groups=[4588, 29], alpn=["h2"]))
    server_ctx.set_alpn_protocols(["h2"])
    errors, results = [], []

    def worker(t):
        try:
            for i in range(10):
                host = "other.test" if (i + t) % 4 == 0 else "localhost"
                client, server = connect(client_ctx, server_ctx, hostname=host)
                handshake(client, server)
                msg = f"{t}:{i}".encode() * 1000
                assert transfer(client, server, msg, (client, server)) == msg
                assert server.conn.observed_client_fingerprint().to_dict()["supported_groups"] == [4588, 29]
                results.append(host)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert len(results) == 60
    assert len(swaps) == results.count("other.test")


def _progress_during(call):
    """How many times another thread ran while |call| was inside the module."""
    stamps = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=counter)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    t.join()
    return sum(1 for s in stamps if start < s < end)


def _released(prepare):
    """Whether the call that prepare() sets up lets another thread run.

    A call that kept the GIL would show no progress at all; on a busy
    machine the other thread may just not be scheduled, so try a few times.
    """
    return any(_progress_during(prepare()) > 100 for _ in range(5))


def test_gil_is_released_for_bulk_transfers(client_ctx, server_ctx):
    big = b"x" * (64 << 20)
    assert not _released(lambda: lambda: b"x" * (64 << 20))  # the measurement can fail

    def filled_bio():
        bio = _velk.MemoryBio()
        bio.write(big)
        return bio

    assert _released(lambda: lambda: _velk.MemoryBio().write(big))
    assert _released(lambda: filled_bio().read)
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert _released(lambda: lambda: client.conn.write(b"y" * (8 << 20)))

    def pending_records():
        client.conn.write(b"z" * (8 << 20))
        server.incoming.write(client.outgoing.read())
        return lambda: server.conn.read(8 << 20)

    server.incoming.write(client.outgoing.read())  # deliver what the writes above sent
    while True:
        try:
            server.conn.read(64 << 20)
        except _velk.CoreError as e:
            assert e.args[0] == "WantRead"
            break
    assert _released(pending_records)


DEADLOCK_SCENARIO = r"""
import sys, threading, time
sys.path.insert(0, %r)
import _velk, pki as p
from tls_helpers import connect

pk = p.Pki()
client_ctx, server_ctx = _velk.Context(), _velk.Context(3)
client_ctx.add_trusted_cert_der(p.der(pk.ca))
server_ctx.load_cert_chain(pk.chain())
in_callback = threading.Event()

def callback(view, name):
    in_callback.set()
    time.sleep(0.2)  # the main thread now waits for the connection's lock

server_ctx.set_sni_callback(callback)
client, server = connect(client_ctx, server_ctx)
try:
    client.conn.do_handshake()
except _velk.CoreError:
    pass
server.incoming.write(client.outgoing.read())

def drive_server():
    try:
        server.conn.do_handshake()
    except _velk.CoreError as e:
        assert e.args[0] == "WantRead", e

t = threading.Thread(target=drive_server)
t.start()
assert in_callback.wait(10)
assert server.conn.version() is None  # blocks until the handshake step returns
t.join(10)
assert not t.is_alive()
print("ok")
"""


def test_gil_keeping_call_waits_for_a_busy_connection_without_deadlock():
    # A server handshake step holds the connection's lock while its SNI
    # callback needs the GIL; a GIL-keeping call on the same connection from
    # another thread must wait for the lock with the GIL released. Run in a
    # child process so that a deadlock fails the test instead of hanging it.
    here = str(pathlib.Path(__file__).resolve().parent)
    out = subprocess.run([sys.executable, "-c", DEADLOCK_SCENARIO % here], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
