"""The blocking transport's TLS stream over a real socket (a velk
connection doing its own socket I/O) against Python's ssl servers: what
arrives, timeouts, the end of the stream, signals, a dead descriptor."""
import hashlib
import os
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velk
from velk.http._tls import NativeTlsSocket, TlsSocket, tls_over


class Server:
    """One TLS connection served on a thread by |serve(tls)| with Python's
    ssl; what it raised is kept in |errors|."""

    def __init__(self, files, serve, version="TLSv1_3", handshake=True, answer_after=None):
        """|answer_after|: an event the server waits for (at most 5 s)
        before its handshake; ``answered_after_it`` says it was set in time."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(files / "chain.pem"), password=b"secret")
        ctx.maximum_version = getattr(ssl.TLSVersion, version)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = self._listener.getsockname()
        self.errors = []
        self.done = threading.Event()

        def run():
            try:
                conn, _ = self._listener.accept()
                conn.settimeout(20)
                if answer_after is not None:
                    self.answered_after_it = answer_after.wait(5)
                if not handshake:
                    serve(conn)
                    return
                with ctx.wrap_socket(conn, server_side=True) as tls:
                    serve(tls)
            except Exception as e:  # the client's assertions say what went wrong
                self.errors.append(e)
            finally:
                self.done.set()
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._thread.join(30)
        self._listener.close()


@pytest.fixture
def velk_ctx(files):
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    ctx.load_verify_locations(str(files / "ca.pem"))
    return ctx


def connect(server, ctx, timeout=10):
    sock = socket.create_connection(server.address, timeout=timeout)
    return tls_over(sock, ctx, "localhost")


def test_a_velk_context_on_a_socket_drives_the_socket_itself(files, velk_ctx):
    """tls_over: a velk context on a real socket gets the native stream,
    the stdlib's context the pipe-fed one."""
    with Server(files, lambda tls: tls.recv(1)) as server:
        stream = connect(server, velk_ctx)
        assert isinstance(stream, NativeTlsSocket)
        stream.sendall(b"x")
        stream.close()
    assert server.errors == []
    stdlib = ssl.create_default_context(cafile=str(files / "ca.pem"))
    with Server(files, lambda tls: tls.recv(1)) as server:
        stream = connect(server, stdlib)
        assert isinstance(stream, TlsSocket)
        stream.sendall(b"x")
        stream.close()


@pytest.mark.parametrize("version", ["TLSv1_2", "TLSv1_3"])
@pytest.mark.parametrize("native", [True, False], ids=["NativeTlsSocket", "TlsSocket"])
def test_work_while_waiting_runs_once_before_the_server_answers(files, velk_ctx, version, native):
    """The caller's work runs once, after the ClientHello went out and
    before the server's answer (the server waits for it), and the
    handshake then goes on to its end."""
    ran = threading.Event()
    calls = []

    def while_waiting():
        calls.append(time.monotonic())
        ran.set()
    with Server(files, lambda tls: tls.sendall(tls.recv(5)), version, answer_after=ran) as server:
        sock = socket.create_connection(server.address, timeout=10)
        stream = (NativeTlsSocket if native else TlsSocket)(sock, velk_ctx, "localhost", while_waiting)
        stream.sendall(b"hello")
        assert stream.recv(5) == b"hello"
        stream.close()
    assert server.errors == []
    assert server.answered_after_it
    assert len(calls) == 1


@pytest.mark.parametrize("version", ["TLSv1_2", "TLSv1_3"])
def test_asyncio_work_while_waiting_runs_once_before_the_server_answers(files, velk_ctx, version):
    """As the blocking streams: the asyncio TLS layer's ``while_waiting``."""
    import asyncio

    from velk import _aio_tls
    ran = threading.Event()
    calls = []

    def while_waiting():
        calls.append(time.monotonic())
        ran.set()

    async def run(address):
        reader, writer = await _aio_tls.open_connection(*address, velk_ctx, "localhost", while_waiting=while_waiting)
        writer.write(b"hello")
        echoed = await asyncio.wait_for(reader.readexactly(5), 10)
        writer.close()
        return echoed
    with Server(files, lambda tls: tls.sendall(tls.recv(5)), version, answer_after=ran) as server:
        assert asyncio.run(run(server.address)) == b"hello"
    assert server.errors == []
    assert server.answered_after_it
    assert len(calls) == 1


@pytest.mark.parametrize("version", ["TLSv1_2", "TLSv1_3"])
def test_large_transfers_arrive_whole_both_ways(files, velk_ctx, version):
    """20 MiB each way, larger than any one receive: every byte checked."""
    size = 20 << 20
    up = os.urandom(1 << 20) * 20

    def serve(tls):
        got = hashlib.sha256()
        left = size
        while left:
            piece = tls.recv(min(left, 1 << 16))
            assert piece
            got.update(piece)
            left -= len(piece)
        tls.sendall(got.digest() + up[::-1])
    with Server(files, serve, version) as server:
        stream = connect(server, velk_ctx)
        stream.sendall(up)
        received = bytearray()
        while len(received) < 32 + size:
            piece = stream.recv(1 << 18)
            assert piece, "the stream ended early"
            received += piece
        stream.close()
    assert server.errors == []
    assert bytes(received[:32]) == hashlib.sha256(up).digest()
    assert received[32:] == up[::-1]


def test_the_end_of_the_stream_is_an_empty_read(files, velk_ctx):
    """After the server's close_notify, or its socket's end without one,
    every read gives b"" (what came before first)."""
    for polite in (True, False):
        def serve(tls, polite=polite):
            tls.sendall(b"last words")
            if polite:
                tls.unwrap().close()
            else:
                tls.close()
        with Server(files, serve) as server:
            stream = connect(server, velk_ctx)
            received = b""
            while True:
                piece = stream.recv(1024)
                if not piece:
                    break
                received += piece
            assert received == b"last words"
            assert stream.recv(1024) == b""
            stream.close()


@pytest.mark.parametrize("stage", ["handshake", "read", "write"])
def test_timeouts_are_the_sockets(files, velk_ctx, stage):
    """A server that says nothing (no handshake, no answer) or reads
    nothing: socket.timeout after about the socket's timeout."""
    release = threading.Event()

    def serve(conn):
        release.wait(20)
    with Server(files, serve if stage == "handshake" else lambda tls: release.wait(20),
                handshake=stage != "handshake") as server:
        try:
            sock = socket.create_connection(server.address, timeout=0.3 if stage == "handshake" else 10)
            started = time.monotonic()
            with pytest.raises(socket.timeout):
                stream = tls_over(sock, velk_ctx, "localhost")
                stream.settimeout(0.3)
                started = time.monotonic()
                if stage == "read":
                    stream.recv(1024)
                else:
                    stream.sendall(b"x" * (64 << 20))  # more than the socket buffers hold
            assert 0.25 < time.monotonic() - started < 5
            sock.close()
        finally:
            release.set()


def test_a_server_gone_mid_handshake_is_a_lost_connection(files, velk_ctx):
    def serve(conn):
        conn.recv(1 << 16)  # the ClientHello, unanswered
        conn.close()
    with Server(files, serve, handshake=False) as server:
        sock = socket.create_connection(server.address, timeout=10)
        with pytest.raises(ssl.SSLEOFError):
            tls_over(sock, velk_ctx, "localhost")
        sock.close()


def test_a_closed_descriptor_is_an_os_error(files, velk_ctx):
    """The socket closed under the stream: EBADF, no crash."""
    with Server(files, lambda tls: tls.recv(1)) as server:
        stream = connect(server, velk_ctx)
        stream._sock.close()
        for call in (lambda: stream.recv(10), lambda: stream.sendall(b"x")):
            with pytest.raises(OSError):
                call()


def test_bad_arguments_are_refused(files, velk_ctx):
    with Server(files, lambda tls: tls.recv(1)) as server:
        stream = connect(server, velk_ctx)
        conn, fd = stream._conn, stream._sock.fileno()
        with pytest.raises(ValueError, match="timeout"):
            conn._socket_recv(fd, 10, -1.0)
        with pytest.raises(ValueError, match="timeout"):
            conn._socket_send(fd, b"x", float("nan"))
        with pytest.raises(TypeError):
            conn._socket_send(fd, "text", None)
        with pytest.raises(TypeError):
            conn._socket_recv("fd", 10, None)
        assert conn._socket_recv(fd, 0, None) == b""
        stream.sendall(b"x")
        stream.close()


_SIGNALS = textwrap.dedent("""
    import signal, socket, ssl, sys, threading, time
    import velk
    from velk.http._tls import tls_over

    files, mode = sys.argv[1], sys.argv[2]
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(files + "/chain.pem", password=b"secret")
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = listener.accept()
        with server_ctx.wrap_socket(conn, server_side=True) as tls:
            time.sleep(1.0)
            tls.sendall(b"late")
            tls.recv(1)
    threading.Thread(target=serve, daemon=True).start()
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    ctx.load_verify_locations(files + "/ca.pem")
    sock = socket.create_connection(listener.getsockname())
    sock.settimeout(None)
    stream = tls_over(sock, ctx, "localhost")
    calls = []

    class Stop(Exception):
        pass

    def handler(signum, frame):
        calls.append(signum)
        if mode == "raise":
            raise Stop()
        if mode == "reenter":
            stream.recv(1)  # the same connection, busy in the call the signal interrupted
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    started = time.monotonic()
    try:
        data = stream.recv(100)
    except Stop:
        print("stopped", round(time.monotonic() - started, 2), len(calls))
    except Exception as e:
        print("raised", type(e).__name__, round(time.monotonic() - started, 2), len(calls))
    else:
        print("read", data.decode(), round(time.monotonic() - started, 2), len(calls))
""")


@pytest.mark.parametrize("mode", ["raise", "continue", "reenter"])
def test_signals_during_a_read_without_timeout(files, tmp_path, mode):
    """A signal while the read waits runs Python's handler at once: one
    that raises ends the read with its exception (as a socket's recv);
    one that returns lets the read go on to the server's late bytes; one
    that reads the same stream again is refused at once (the connection is
    busy in the read it interrupted), and that error ends the read, with
    no deadlock."""
    script = tmp_path / "signals.py"
    script.write_text(_SIGNALS)
    done = subprocess.run([sys.executable, str(script), str(files.directory), mode], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    if mode == "raise":
        assert words[0] == "stopped" and float(words[1]) < 0.9 and words[2] == "1", done.stdout
    elif mode == "reenter":
        assert words[:2] == ["raised", "ValueError"] and float(words[2]) < 0.9 and words[3] == "1", done.stdout
    else:
        assert words[:2] == ["read", "late"] and words[3] == "1", done.stdout


def test_closing_wakes_a_thread_waiting_to_read(files, velk_ctx):
    """A read waiting without timeout ends when another thread closes the
    stream (a closed descriptor alone would not wake it, and its number
    could be reused under it)."""
    release = threading.Event()
    with Server(files, lambda tls: release.wait(20)) as server:
        try:
            stream = connect(server, velk_ctx)
            stream.settimeout(None)
            outcome = []

            def read():
                try:
                    outcome.append(stream.recv(1024))
                except OSError as e:
                    outcome.append(e)
            reader = threading.Thread(target=read)
            reader.start()
            time.sleep(0.2)
            started = time.monotonic()
            stream.close()
            reader.join(10)
            assert not reader.is_alive() and time.monotonic() - started < 5
            assert outcome and (outcome[0] == b"" or isinstance(outcome[0], OSError))
        finally:
            release.set()


@pytest.mark.parametrize("stream_class", [NativeTlsSocket, TlsSocket])
def test_a_refused_certificate_is_told_to_the_server(files, stream_class):
    """The client refuses the server's certificate (a CA it does not
    trust): SSLCertVerificationError here, and the server reads the alert
    that says why, as from a browser, not a bare end of the stream."""
    untrusting = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    with Server(files, lambda tls: tls.recv(1)) as server:
        sock = socket.create_connection(server.address, timeout=10)
        with pytest.raises(ssl.SSLCertVerificationError):
            stream_class(sock, untrusting, "localhost")
        sock.close()
    assert len(server.errors) == 1
    assert isinstance(server.errors[0], ssl.SSLError) and "ALERT" in str(server.errors[0]), server.errors
