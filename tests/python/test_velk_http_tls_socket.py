"""The TLS streams over a real socket in which a velk connection does its
own socket I/O (the blocking transport's, and asyncio's driven from the
loop's callbacks) against Python's ssl servers: what arrives, timeouts,
the end of the stream, signals, a dead descriptor, a full socket."""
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
@pytest.mark.parametrize("layer", ["_aio_tls", "_aio_native"])
def test_asyncio_work_while_waiting_runs_once_before_the_server_answers(files, velk_ctx, version, layer):
    """As the blocking streams: the asyncio TLS layers' ``while_waiting``."""
    import asyncio
    import importlib

    _aio_tls = importlib.import_module(f"velk.{layer}")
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
        # The calls that never wait (asyncio's).
        for call in (lambda: conn._socket_step("fd"), lambda: conn._socket_take(None),
                     lambda: conn._socket_flush(1.5), lambda: conn._socket_give(fd, "text"),
                     lambda: conn._socket_give(fd)):
            with pytest.raises(TypeError):
                call()
        with pytest.raises(OverflowError):
            conn._socket_take(1 << 40)
        assert conn._socket_take(fd) == b""  # nothing sent yet: nothing ready
        assert conn._socket_flush(fd) == 0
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
        if mode == "reenter_unsent":
            stream._conn._socket_unsent()  # an event loop's question, on the busy connection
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


@pytest.mark.parametrize("mode", ["raise", "continue", "reenter", "reenter_unsent"])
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
    elif mode.startswith("reenter"):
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


# -- asyncio: the velk connection driven from the loop's callbacks

def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def _aio_run(coro_fn, *args):
    import asyncio
    return asyncio.run(asyncio.wait_for(coro_fn(*args), 30))


def test_asyncio_a_velk_context_drives_the_socket_itself(files, velk_ctx):
    """open_connection: a velk context on a selector loop gets the native
    transport, the stdlib's context the layered one; both carry the bytes."""
    from velk import _aio_native
    stdlib = ssl.create_default_context(cafile=str(files / "ca.pem"))
    for ctx, native in ((velk_ctx, True), (stdlib, False)):
        async def run(address, ctx=ctx):
            reader, writer = await _aio_native.open_connection(*address, ctx, "localhost")
            assert isinstance(writer.transport, _aio_native.NativeTlsTransport) is native
            assert writer.get_extra_info("ssl_object").version() == "TLSv1.3"
            assert writer.get_extra_info("peername") == address
            writer.write(b"hello")
            echoed = await reader.readexactly(5)
            writer.close()
            await writer.wait_closed()
            return echoed
        with Server(files, lambda tls: tls.sendall(tls.recv(5))) as server:
            assert _aio_run(run, server.address) == b"hello"
        assert server.errors == []


@pytest.mark.parametrize("version", ["TLSv1_2", "TLSv1_3"])
def test_asyncio_one_reader_and_one_writer_with_a_full_socket(files, velk_ctx, version):
    """A writer task sends 16 MiB while a reader task takes the server's
    16 MiB; the server sends all of its own before it reads, so the
    client's socket is full for a long time: the writer pauses (the bytes
    the socket refused wait sealed), the reader goes on, and every byte
    arrives in order both ways."""
    import asyncio

    from velk import _aio_native
    size = 16 << 20
    up, down = os.urandom(1 << 20) * 16, os.urandom(1 << 20)[::-1] * 16
    seen = {}

    def serve(tls):
        tls.sendall(down)
        got, left = hashlib.sha256(), size
        while left:
            piece = tls.recv(min(left, 1 << 16))
            assert piece
            got.update(piece)
            left -= len(piece)
        tls.sendall(got.digest())

    async def run(address):
        reader, writer = await _aio_native.open_connection(*address, velk_ctx, "localhost")
        backlog = []

        async def write():
            for at in range(0, size, 1 << 20):
                writer.write(up[at:at + (1 << 20)])
                backlog.append(writer.transport.get_write_buffer_size())
                await writer.drain()

        async def read():
            return await reader.readexactly(size + 32)
        _, received = await asyncio.gather(write(), read())
        seen["backlog"] = max(backlog)
        writer.close()
        await writer.wait_closed()
        return received
    with Server(files, serve, version) as server:
        received = _aio_run(run, server.address)
    assert server.errors == []
    assert received[:size] == down
    assert received[size:] == hashlib.sha256(up).digest()
    assert seen["backlog"] > 64 * 1024  # the socket refused some: the test tried what it says


def test_asyncio_close_sends_what_the_socket_refused_first(files, velk_ctx):
    """close() right after a write larger than the socket takes: the rest
    and our close_notify go as the socket drains, then the socket closes."""
    from velk import _aio_native
    data = os.urandom(1 << 20) * 8
    got = {}

    def serve(tls):
        time.sleep(0.3)  # the client's close() comes while its bytes wait
        received = bytearray()
        while True:
            piece = tls.recv(1 << 16)
            if not piece:  # the close_notify
                break
            received += piece
        got["data"] = bytes(received)

    async def run(address):
        reader, writer = await _aio_native.open_connection(*address, velk_ctx, "localhost")
        writer.write(data)
        assert writer.transport.get_write_buffer_size() > 0
        writer.close()
        await writer.wait_closed()
    before = _open_fds()
    with Server(files, serve) as server:
        _aio_run(run, server.address)
        server.done.wait(20)
    assert server.errors == []
    assert len(got["data"]) == len(data)
    assert got["data"] == data
    assert _open_fds() == before


def test_asyncio_failures_leave_nothing_open(files, velk_ctx):
    """A refused certificate, a server gone mid-handshake, a silent server
    timed out: the stdlib's errors, and no descriptor stays open."""
    import asyncio

    from velk import _aio_native
    untrusting = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    release = threading.Event()  # ends the silent server's wait

    def gone(conn):
        conn.recv(1 << 16)
        conn.close()
    cases = [
        ("refused certificate", lambda tls: tls.recv(1), True, untrusting, ssl.SSLCertVerificationError),
        ("gone mid-handshake", gone, False, velk_ctx, ssl.SSLEOFError),
        ("silent", lambda conn: release.wait(20), False, velk_ctx, asyncio.TimeoutError),
    ]
    try:
        for name, serve, handshake, ctx, error in cases:
            async def run(address, ctx=ctx):
                await asyncio.wait_for(_aio_native.open_connection(*address, ctx, "localhost"), 0.5)
            before = _open_fds()
            with Server(files, serve, handshake=handshake) as server:
                with pytest.raises(error):
                    _aio_run(run, server.address)
                if name == "silent":
                    release.set()
            assert _open_fds() == before, name
    finally:
        release.set()


@pytest.mark.parametrize("layer", ["_aio_tls", "_aio_native"])
@pytest.mark.parametrize("end", ["close_notify", "closed", "reset", "garbage"])
def test_asyncio_how_the_server_ends_is_what_the_reader_sees(files, velk_ctx, end, layer):
    """What came first is read; then, at once, the end: b"" for a
    close_notify (sent with the last words, the socket left open) or a
    closed socket, the system's error for a reset, an SSLError (and the
    connection closed) for bytes that are no TLS record."""
    import asyncio
    import importlib
    import struct

    opener = importlib.import_module(f"velk.{layer}")

    def serve(tls):
        tls.settimeout(5)  # unwrap() waits for the client's close_notify
        if end == "close_notify":
            tls.sendall(b"last words")
            tls.unwrap()
        elif end == "garbage":
            raw = socket.socket(fileno=os.dup(tls.fileno()))
            tls.sendall(b"last words")
            raw.sendall(b"\x17\x03\x03\x00\x20" + os.urandom(32))
            try:
                raw.recv(1 << 16)  # open until the client answers (its alert) or goes
            except OSError:
                pass
            raw.close()
        else:
            tls.sendall(b"last words")
            if end == "reset":
                time.sleep(0.2)  # the words are read first
                tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            tls.close()
    expected = {"close_notify": None, "closed": None, "reset": ConnectionResetError, "garbage": ssl.SSLError}[end]

    async def run(address):
        reader, writer = await opener.open_connection(*address, velk_ctx, "localhost")
        assert await reader.readexactly(10) == b"last words"
        if expected is None:
            assert await asyncio.wait_for(reader.read(), 2) == b""
        else:
            with pytest.raises(expected):
                await asyncio.wait_for(reader.read(), 2)
        assert writer.is_closing()
        writer.close()
    before = _open_fds()
    with Server(files, serve) as server:
        _aio_run(run, server.address)
    assert _open_fds() == before
    if end == "close_notify":
        assert server.errors == []  # the client answered with its own


def test_asyncio_a_slow_reader_pauses_the_socket_and_gets_every_byte(files, velk_ctx):
    """A stream with a small limit pauses reading again and again while
    the server sends 4 MiB and its close_notify: every byte comes, then
    the end, though the last of it waited in the connection (not the
    socket) across a pause."""
    import asyncio

    from velk import _aio_native
    data = os.urandom(1 << 20) * 4

    def serve(tls):
        tls.settimeout(10)
        tls.sendall(data)
        tls.unwrap()

    async def run(address):
        reader, writer = await _aio_native.open_connection(*address, velk_ctx, "localhost", limit=4096)
        received = bytearray()
        pauses = 0
        while True:
            piece = await asyncio.wait_for(reader.read(1 << 16), 5)
            if not piece:
                break
            received += piece
            pauses += not writer.transport.is_reading()
            await asyncio.sleep(0)
        writer.close()
        return bytes(received), pauses
    with Server(files, serve) as server:
        received, pauses = _aio_run(run, server.address)
    assert server.errors == []
    assert received == data
    assert pauses > 0


def test_asyncio_a_protocol_that_raises_fails_the_connection(files, velk_ctx):
    """data_received raising: reported to the loop's exception handler as
    asyncio's transports do, the connection closed, connection_lost told
    why; the loop does not call the protocol again."""
    import asyncio

    from velk import _aio_native

    class Raising(asyncio.Protocol):
        def __init__(self):
            self.calls = 0
            self.lost = asyncio.get_running_loop().create_future()

        def data_received(self, data):
            self.calls += 1
            raise RuntimeError("the app's fault")

        def connection_lost(self, exc):
            self.lost.set_result(exc)

    def serve(tls):
        tls.sendall(b"x")
        time.sleep(0.2)
        tls.sendall(b"y")
        tls.recv(1)  # until the client goes

    async def run(address):
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda loop, context: reported.append(context))
        reader, writer = await _aio_native.open_connection(*address, velk_ctx, "localhost")
        protocol = Raising()
        writer.transport.set_protocol(protocol)
        lost = await asyncio.wait_for(protocol.lost, 5)
        await asyncio.sleep(0.4)  # the server's second byte comes meanwhile
        return protocol.calls, lost, reported
    before = _open_fds()
    with Server(files, serve) as server:
        calls, lost, reported = _aio_run(run, server.address)
    assert calls == 1
    assert isinstance(lost, RuntimeError)
    assert [type(c["exception"]) for c in reported] == [RuntimeError]
    assert _open_fds() == before
