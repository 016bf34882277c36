"""velk.SSLContext's TLS objects under misuse and hostile peers, beside the
standard library doing the same: the end of a transport, records that come
with the handshake's last flight, bad passwords and key-log paths, memory
exhaustion, contexts dropped by their program, and one socket read and
written by two threads at once.

Scenarios that hung or crashed before run in a child process with a time
limit."""
import asyncio
import gc
import os
import pathlib
import socket
import ssl
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import velk

pytestmark = pytest.mark.timeout(120)

HERE = pathlib.Path(__file__).resolve().parent
FACTORIES = {"stdlib": ssl.SSLContext, "velk": velk.SSLContext}


def client_of(factory, files):
    ctx = factory(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(files / "ca.pem")
    return ctx


def server_of(factory, files):
    ctx = factory(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    return ctx


class Link:
    """A client and a server ssl.SSLObject over four ssl.MemoryBIOs."""

    def __init__(self, client_ctx, server_ctx):
        self.bios = [ssl.MemoryBIO() for _ in range(4)]
        self.client = client_ctx.wrap_bio(self.bios[0], self.bios[1], server_hostname="localhost")
        self.server = server_ctx.wrap_bio(self.bios[2], self.bios[3], server_side=True)

    def to_server(self):
        self.bios[2].write(self.bios[1].read())

    def to_client(self):
        self.bios[0].write(self.bios[3].read())

    def handshake(self):
        for _ in range(6):
            for obj in (self.client, self.server):
                try:
                    obj.do_handshake()
                except ssl.SSLWantReadError:
                    pass
                self.to_server()
                self.to_client()
        assert self.client.version() and self.server.version()
        return self


def outcome(call):
    try:
        return ("returned", call())
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(e))


# -- the end of the transport (the stdlib's answers are the expected ones)

def ended_during_handshake(link):
    try:
        link.client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    link.bios[0].write_eof()
    return link.client.do_handshake


def ended_after_handshake(link):
    link.handshake()
    link.bios[0].write_eof()
    return lambda: link.client.read(10)


def ended_inside_a_record(link):
    link.handshake()
    link.server.write(b"hello")
    record = link.bios[3].read()
    link.bios[0].write(record[:-3])
    link.bios[0].write_eof()
    return lambda: link.client.read(10)


def ended_before_unwrap(link):
    link.handshake()
    link.bios[0].write_eof()
    return link.client.unwrap


def both_pipes_ended_before_unwrap(link):
    # As anyio closes a stream whose transport is gone: the caller has ended
    # its outgoing pipe too, so the close_notify has nowhere to go.
    link.handshake()
    link.bios[0].write_eof()
    link.bios[1].write_eof()
    return link.client.unwrap


def closed_then_ended(link, then):
    link.handshake()
    with pytest.raises(ssl.SSLWantReadError):
        link.server.unwrap()
    link.to_client()
    link.bios[0].write_eof()
    return then(link.client)


END_CASES = {
    "during the handshake": ended_during_handshake,
    "after the handshake": ended_after_handshake,
    "inside a record": ended_inside_a_record,
    "before unwrap": ended_before_unwrap,
    "both pipes, before unwrap": both_pipes_ended_before_unwrap,
    "after close_notify, read": lambda link: closed_then_ended(link, lambda c: lambda: c.read(10)),
    "after close_notify, unwrap": lambda link: closed_then_ended(link, lambda c: c.unwrap),
}


@pytest.mark.parametrize("case", list(END_CASES))
def test_end_of_transport_as_the_stdlib_reports_it(files, case):
    outcomes = {}
    for name, factory in FACTORIES.items():
        call = END_CASES[case](Link(client_of(factory, files), server_of(factory, files)))
        outcomes[name] = outcome(call)
        if name == "velk":
            # Every later call says the same, never "want read".
            assert outcome(call) == outcomes[name]
    assert outcomes["velk"] == outcomes["stdlib"]
    assert outcomes["stdlib"][1] is not ssl.SSLWantReadError


def test_fed_reads_take_whole_records_and_report_the_end(files):
    """feed() and read_available() (a transport owning the pipes): records
    fed a byte at a time come out once whole, b"" meanwhile, as read()
    would give them; close_notify is SSLZeroReturnError; the stream's end
    inside a record is SSLEOFError."""
    link = Link(client_of(velk.SSLContext, files), server_of(velk.SSLContext, files)).handshake()
    engine = link.client._sslobj
    link.server.write(b"first")
    link.server.write(b"second" * 5000)
    wire = link.bios[3].read()
    got = []
    for at in range(len(wire)):
        engine.feed(wire[at:at + 1])
        got.append(engine.read_available())
    assert b"".join(got) == b"first" + b"second" * 5000
    assert got.count(b"") > len(wire) - 5  # nothing comes out before a record is whole
    try:
        link.server.unwrap()
    except ssl.SSLWantReadError:
        pass
    engine.feed(link.bios[3].read())
    with pytest.raises(ssl.SSLZeroReturnError):
        engine.read_available()
    cut = Link(client_of(velk.SSLContext, files), server_of(velk.SSLContext, files)).handshake()
    cut.server.write(b"cut short")
    cut.client._sslobj.feed(cut.bios[3].read()[:-3])
    assert cut.client._sslobj.read_available() == b""
    cut.bios[0].write_eof()
    with pytest.raises(ssl.SSLEOFError):
        cut.client._sslobj.read_available()


def _own_pipes_handshake(link, engine, cut_at=None):
    """Runs |link|'s handshake with the client on its own pipes: the steps
    it took (True once done), and how many bytes it sent in all. With
    |cut_at|, the server's answer ends after that many bytes."""
    steps = []
    sent = 0
    for _ in range(6):
        steps.append(engine.handshake_step())
        out = engine.output()
        sent += len(out)
        link.bios[2].write(out)
        if steps[-1]:
            break
        try:
            link.server.do_handshake()
        except ssl.SSLWantReadError:
            pass
        answer = link.bios[3].read()
        if cut_at is not None:
            engine.feed(answer[:cut_at])
            engine.feed_eof()
        else:
            engine.feed(answer)
    return steps, sent


def test_own_pipes_step_the_handshake_and_keep_what_came_with_it(files):
    """use_own_pipes(): the handshake steps without an exception while it
    waits; every byte goes through feed() and output(), none through the
    MemoryBIOs; the ClientHello is kept as sent; data the server sent
    with its last flight is read after the handshake."""
    link = Link(client_of(velk.SSLContext, files), server_of(velk.SSLContext, files))
    engine = link.client._sslobj
    engine.use_own_pipes()
    try:
        link.server.do_handshake()
    except ssl.SSLWantReadError:
        pass
    steps, _ = _own_pipes_handshake(link, engine)
    assert steps[-1] is True and not any(steps[:-1])
    assert link.client.version() == "TLSv1.3"
    assert engine.client_hello[:1] == b"\x16" and engine.client_hello[5] == 1  # the ClientHello record
    link.client.write(b"request")
    link.bios[2].write(engine.output())  # with the client's Finished
    link.server.do_handshake()
    assert link.server.read(100) == b"request"
    link.server.write(b"answer")
    engine.feed(link.bios[3].read())
    assert engine.read_available() == b"answer"
    assert link.bios[0].pending == 0 and link.bios[1].pending == 0


@pytest.mark.parametrize("fault, error", [("end", ssl.SSLEOFError), ("untrusted", ssl.SSLCertVerificationError)])
def test_own_pipes_handshake_failures_raise_as_do_handshake(files, fault, error):
    """The stream's end before the server's flight is whole, and a refused
    certificate, raise from handshake_step what do_handshake raises; the
    alert that tells the server why is in output()."""
    client = client_of(velk.SSLContext, files) if fault == "end" else velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    link = Link(client, server_of(velk.SSLContext, files))
    engine = link.client._sslobj
    engine.use_own_pipes()
    with pytest.raises(error):
        _own_pipes_handshake(link, engine, cut_at=100 if fault == "end" else None)
    if fault == "untrusted":
        link.bios[2].write(engine.output())
        with pytest.raises(ssl.SSLError, match="UNKNOWN_CA"):
            link.server.do_handshake()


# -- records that come with the handshake's last flight

@pytest.mark.parametrize("server", list(FACTORIES))
@pytest.mark.parametrize("client", list(FACTORIES))
def test_request_sent_with_the_finished_stays_visible(files, client, server):
    link = Link(client_of(FACTORIES[client], files), server_of(FACTORIES[server], files))
    for _ in range(3):
        try:
            link.client.do_handshake()
            break
        except ssl.SSLWantReadError:
            link.to_server()
            try:
                link.server.do_handshake()
            except ssl.SSLWantReadError:
                pass
            link.to_client()
    link.client.write(b"GET / HTTP/1.1\r\n\r\n")
    link.to_server()  # the client's Finished and its request in one read
    link.server.do_handshake()
    incoming = link.bios[2]
    assert incoming.pending + link.server.pending() > 0
    assert link.server.read(100) == b"GET / HTTP/1.1\r\n\r\n"


def test_uvloop_server_answers_a_request_sent_with_the_finished(files):
    uvloop = pytest.importorskip("uvloop")
    server_ctx = server_of(velk.SSLContext, files)
    client_ctx = client_of(ssl.SSLContext, files)

    async def serve():
        async def handle(reader, writer):
            writer.write(b"echo " + await reader.readline())
            await writer.drain()
            writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=server_ctx)
        port = server.sockets[0].getsockname()[1]
        loop = asyncio.get_running_loop()
        reply = await asyncio.wait_for(loop.run_in_executor(None, client_in_one_write, port), 20)
        server.close()
        await server.wait_closed()
        return reply

    def client_in_one_write(port):
        """Sends the client's Finished and its request in one segment."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = client_ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        with socket.create_connection(("127.0.0.1", port), timeout=15) as sock:
            while True:
                try:
                    obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    sock.sendall(outgoing.read())
                    incoming.write(sock.recv(65536))
            obj.write(b"line\n")
            sock.sendall(outgoing.read())
            reply = b""
            while not reply.endswith(b"\n"):
                try:
                    reply += obj.read(1024)
                except ssl.SSLWantReadError:
                    data = sock.recv(65536)
                    if not data:
                        break
                    incoming.write(data)
            return reply

    loop = uvloop.new_event_loop()
    try:
        assert loop.run_until_complete(serve()) == b"echo line\n"
    finally:
        loop.close()


# -- passwords and key-log paths: the stdlib's errors

PASSWORDS = {
    "huge int": 1 << 40,
    "int": 12,
    "memoryview": memoryview(b"secret"),
    "callback returning an int": lambda: 12,
    "callback returning a huge int": lambda: 1 << 40,
    "callback returning None": lambda: None,
    "too long": b"x" * 1025,
    "callback returning too long": lambda: "x" * 1025,
    "bytearray": bytearray(b"secret"),
    "str callback": lambda: "secret",
}


@pytest.mark.parametrize("name", list(PASSWORDS))
def test_password_errors_are_the_stdlib_s(files, name):
    outcomes = {}
    for side, factory in FACTORIES.items():
        ctx = factory(ssl.PROTOCOL_TLS_SERVER)
        try:
            ctx.load_cert_chain(files / "leaf.pem", files / "key.pem", password=PASSWORDS[name])
            outcomes[side] = ("ok", None)
        except Exception as e:  # noqa: BLE001
            outcomes[side] = (type(e), str(e) if isinstance(e, (TypeError, ValueError)) else None)
    assert outcomes["velk"] == outcomes["stdlib"]


@pytest.mark.parametrize("where", ["a directory", "a missing directory"])
def test_keylog_path_errors_are_os_errors(tmp_path, where):
    path = str(tmp_path if where == "a directory" else tmp_path / "missing" / "keys.log")
    errors = {}
    for side, factory in FACTORIES.items():
        ctx = factory(ssl.PROTOCOL_TLS_CLIENT)
        with pytest.raises(OSError) as info:
            ctx.keylog_filename = path
        errors[side] = (type(info.value), info.value.errno, info.value.filename)
    assert errors["velk"] == errors["stdlib"]
    assert errors["velk"][0] in (IsADirectoryError, FileNotFoundError)


def test_keylog_file_is_created_private(files, tmp_path):
    path = tmp_path / "keys.log"
    old = os.umask(0o022)
    try:
        ctx = client_of(velk.SSLContext, files)
        ctx.keylog_filename = str(path)
        Link(ctx, server_of(ssl.SSLContext, files)).handshake()
    finally:
        os.umask(old)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert b"CLIENT_HANDSHAKE_TRAFFIC_SECRET" in path.read_bytes()


# -- memory exhaustion: MemoryError, never an abort

MEMORY_CHILD = """
import resource, sys
sys.path.insert(0, {here!r})
import _velk
from tls_helpers import connect, handshake
import pki as p

def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

pk = p.Pki()
client_ctx = _velk.Context()
client_ctx.add_trusted_cert_der(p.der(pk.ca))
server_ctx = _velk.Context(3)
server_ctx.load_cert_chain(pk.chain())
client, server = connect(client_ctx, server_ctx)
handshake(client, server)
data = b"x" * (256 << 20)
bio = _velk.MemoryBio()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
limit = vm_size() + (48 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
results = []
for call in (lambda: bio.write(data), lambda: client.conn.write(data)):
    try:
        call()
        results.append("no error")
    except MemoryError:
        results.append("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
assert bio.pending == 0, bio.pending  # all or nothing
print(results)
print("ok")
"""


DAEMONS_AT_EXIT = """
import threading, time
import _velk

def pump():
    # Calls that release the GIL, over and over: the interpreter's shutdown
    # ends this thread when one of them takes the GIL back.
    bio = _velk.MemoryBio()
    chunk = bytes(1 << 16)
    while True:
        bio.write(chunk)
        bio.read()

for _ in range(4):
    threading.Thread(target=pump, daemon=True).start()
time.sleep(0.2)
print("exiting")
"""


def test_daemon_threads_inside_native_calls_at_exit():
    # CPython ends such threads with a forced unwind through our frames; a
    # noexcept frame on the way turned it into std::terminate (SIGABRT).
    # The threads' objects are never freed (the interpreter drops daemon
    # threads without unwinding their Python frames): no leak check there.
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT], capture_output=True, text=True, timeout=60,
                             env=env)
        assert out.returncode == 0 and out.stdout == "exiting\n", (out.returncode, out.stderr[-2000:])


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves the address space a limit would measure")
def test_memory_exhaustion_is_a_memory_error():
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD.format(here=str(HERE))], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["['MemoryError',", "'MemoryError']", "ok"]


# -- contexts are freed once dropped

def serve_once(server_ctx):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def run():
        conn, _ = listener.accept()
        try:
            with server_ctx.wrap_socket(conn, server_side=True) as tls:
                tls.sendall(tls.recv(100))
        except OSError:
            pass
        finally:
            listener.close()

    thread = threading.Thread(target=run)
    thread.start()
    return listener.getsockname(), thread


def talk_once(how, client_ctx, files):
    """One connection through |client_ctx|, closed; nothing of it is kept."""
    address, thread = serve_once(server_of(ssl.SSLContext, files))
    if how == "asyncio":
        async def talk():
            reader, writer = await asyncio.open_connection(*address, ssl=client_ctx, server_hostname="localhost")
            writer.write(b"ping")
            assert await reader.readexactly(4) == b"ping"
            writer.close()
            await writer.wait_closed()
        asyncio.run(talk())
    elif how == "socket":
        with socket.create_connection(address) as raw, \
                client_ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
    else:
        with socket.create_connection(address):
            pass
        Link(client_ctx, server_of(velk.SSLContext, files)).handshake()
    thread.join(10)


@pytest.mark.parametrize("how", ["asyncio", "socket", "memory pipes"])
def test_context_is_freed_after_its_connection_is_closed(files, how):
    """As CPython's own asyncio tests check it: by reference counts alone,
    with no collection (the TLS objects hold their owners weakly)."""
    gc.collect()
    gc.disable()
    try:
        client_ctx = client_of(velk.SSLContext, files)
        ref = weakref.ref(client_ctx)
        talk_once(how, client_ctx, files)
        del client_ctx
        assert ref() is None
    finally:
        gc.enable()


def server_after_client_left(factory, files, close_notify):
    """A non-blocking server socket whose client completed its handshake
    and closed the connection before the server read its Finished: the
    outcomes of the server's handshake and of its next read."""
    ours, theirs = socket.socketpair()
    server = server_of(factory, files).wrap_socket(ours, server_side=True, do_handshake_on_connect=False)
    server.setblocking(False)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = client_of(ssl.SSLContext, files).wrap_bio(incoming, outgoing, server_hostname="localhost")
    with server:
        with pytest.raises(ssl.SSLWantReadError):
            client.do_handshake()
        theirs.sendall(outgoing.read())
        with pytest.raises(ssl.SSLWantReadError):
            server.do_handshake()
        incoming.write(theirs.recv(1 << 16))
        client.do_handshake()
        if close_notify:
            with pytest.raises(ssl.SSLWantReadError):
                client.unwrap()
        theirs.sendall(outgoing.read())
        theirs.close()
        return [outcome(server.do_handshake), outcome(lambda: server.recv(10))]


@pytest.mark.parametrize("close_notify", [True, False], ids=["close_notify", "plain-close"])
def test_a_client_gone_before_its_tickets_leaves_the_handshake_whole(files, close_notify):
    # The tickets sent with the handshake's end meet a closed socket: the
    # handshake has succeeded all the same (the stdlib's too), and the read
    # that follows finds the end.
    expected = server_after_client_left(ssl.SSLContext, files, close_notify)
    assert expected == [("returned", None), ("returned", b"")]
    assert server_after_client_left(velk.SSLContext, files, close_notify) == expected


# -- a transport that breaks under the TLS layer

def after_peer_left(factory, files, reset, steps):
    """The outcomes of |steps| on a client whose stdlib server sent one byte
    and left: closing with a reset (SO_LINGER 0) or a plain FIN."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    server_ctx = server_of(ssl.SSLContext, files)

    def serve():
        conn, _ = listener.accept()
        with server_ctx.wrap_socket(conn, server_side=True) as tls:
            tls.sendall(b"x")
            tls.recv(1)  # the client's go-ahead
            if reset:
                tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    thread = threading.Thread(target=serve)
    thread.start()
    client = client_of(factory, files).wrap_socket(socket.create_connection(listener.getsockname()),
                                                   server_hostname="localhost")
    with client, listener:
        assert client.recv(1) == b"x"
        client.sendall(b"y")
        thread.join()
        outcomes = []
        for step in steps:
            time.sleep(0.05)  # the peer's FIN or RST has arrived
            outcomes.append(outcome(lambda: step(client)))
        return outcomes


def send_some(tls):
    tls.sendall(b"z" * 1000)


def read_some(tls):
    return tls.recv(10)


def unwrap(tls):
    tls.unwrap()


@pytest.mark.parametrize("reset, steps", [
    (True, [read_some, unwrap]),
    (True, [send_some, send_some, read_some]),
    (True, [send_some, send_some, unwrap]),
    (False, [send_some, send_some, read_some]),
    (False, [send_some, unwrap]),
], ids=["reset-read-unwrap", "reset-writes-read", "reset-writes-unwrap", "fin-writes-read", "fin-write-unwrap"])
def test_a_broken_transport_ends_as_with_the_stdlib(files, reset, steps):
    # Under a read or write the stdlib reports a reset or broken pipe as
    # SSLEOFError (an empty read with suppress_ragged_eofs); under unwrap()
    # as the OSError itself.
    expected = after_peer_left(ssl.SSLContext, files, reset, steps)
    assert after_peer_left(velk.SSLContext, files, reset, steps) == expected


def handshake_with_a_peer_that_leaves(factory, files, reset):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def leave():
        conn, _ = listener.accept()
        with conn:
            conn.recv(1 << 16)  # the ClientHello
            if reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    thread = threading.Thread(target=leave)
    thread.start()
    with listener, socket.create_connection(listener.getsockname()) as raw:
        result = outcome(lambda: client_of(factory, files).wrap_socket(raw, server_hostname="localhost"))
    thread.join()
    return result


@pytest.mark.parametrize("reset", [True, False], ids=["reset", "fin"])
def test_a_peer_leaving_the_handshake_ends_it_as_with_the_stdlib(files, reset):
    expected = handshake_with_a_peer_that_leaves(ssl.SSLContext, files, reset)
    assert handshake_with_a_peer_that_leaves(velk.SSLContext, files, reset) == expected


# -- session tickets go out with the handshake's end

@pytest.mark.parametrize("server", list(FACTORIES))
def test_a_server_that_only_reads_still_gives_a_ticket(files, server):
    # The client reads once after the handshake (nothing from the server's
    # application): the ticket must be there, and it must resume.
    client_ctx = client_of(ssl.SSLContext, files)
    server_ctx = server_of(FACTORIES[server], files)
    link = Link(client_ctx, server_ctx).handshake()
    with pytest.raises(ssl.SSLWantReadError):
        link.client.read(100)
    session = link.client.session
    assert session is not None and session.has_ticket
    again = Link.__new__(Link)
    again.bios = [ssl.MemoryBIO() for _ in range(4)]
    again.client = client_ctx.wrap_bio(again.bios[0], again.bios[1], server_hostname="localhost", session=session)
    again.server = server_ctx.wrap_bio(again.bios[2], again.bios[3], server_side=True)
    assert again.handshake().client.session_reused


# -- one reader thread and one writer thread on one socket

DUPLEX_CHILD = """
import socket, ssl, sys, threading
sys.path.insert(0, {here!r})
import velk

server_ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain({chain!r})
client_ctx = {client_factory}(ssl.PROTOCOL_TLS_CLIENT)
client_ctx.load_verify_locations({ca!r})
COUNT, SIZE = 400, 20000
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
errors = []

def both_ways(tls, tag, takes_tickets_first=False):
    def writer():
        try:
            for i in range(COUNT):
                tls.sendall(bytes([i % 251]) * SIZE)
        except Exception as e:
            errors.append((tag, "write", repr(e)))
    got = 0
    if takes_tickets_first:
        # The first application bytes come after the server's tickets.
        got = check(tls.recv(65536), 0)
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        while got < COUNT * SIZE:
            data = tls.recv(65536)
            if not data:
                break
            got = check(data, got)
    except Exception as e:
        errors.append((tag, "read", repr(e)))
    thread.join()
    return got

def check(data, got):
    for k, b in enumerate(data):
        if b != ((got + k) // SIZE) % 251:
            raise AssertionError("out of order at %d" % (got + k))
    return got + len(data)

def server():
    conn, _ = listener.accept()
    with server_ctx.wrap_socket(conn, server_side=True) as tls:
        results["server"] = both_ways(tls, "server")

results = {{}}
thread = threading.Thread(target=server)
thread.start()
with socket.create_connection(listener.getsockname()) as raw, \\
        client_ctx.wrap_socket(raw, server_hostname="localhost") as tls:
    results["client"] = both_ways(tls, "client", takes_tickets_first={client_is_openssl})
thread.join()
assert not errors, errors
assert results == {{"server": COUNT * SIZE, "client": COUNT * SIZE}}, results
print("ok")
"""


@pytest.mark.parametrize("client_factory", ["ssl.SSLContext", "velk.SSLContext"])
def test_one_reader_and_one_writer_thread_per_socket(files, client_factory):
    # OpenSSL's client runs its handshake state machine inside SSL_read when
    # a TLS 1.3 ticket arrives, and an SSL_write in another thread meanwhile
    # corrupts its records (the stdlib fails against itself the same way). So
    # that client reads its first bytes, which follow the tickets, before its
    # writer starts; the server still reads and writes at once throughout.
    script = DUPLEX_CHILD.format(here=str(HERE), chain=str(files / "chain.pem"), ca=str(files / "ca.pem"),
                                 client_factory=client_factory,
                                 client_is_openssl=client_factory == "ssl.SSLContext")
    try:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=150)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung: {e.stderr!r}")
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stderr[-3000:]


WEBSOCKETS_CHILD = """
import ssl, sys, threading
from websockets.sync.client import connect
from websockets.sync.server import serve
import velk

server_ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain({chain!r})
client_ctx = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client_ctx.load_verify_locations({ca!r})
COUNT = 300
errors = []

def talk(ws, tag):
    def sender():
        try:
            for i in range(COUNT):
                ws.send(("%s %d " % (tag, i)) + "x" * (i * 97 % 30000))
        except Exception as e:
            errors.append((tag, "send", repr(e)))
    thread = threading.Thread(target=sender)
    thread.start()
    for i in range(COUNT):
        message = ws.recv(timeout=60)
        assert message.split(" ")[1] == str(i), (tag, i, message[:30])
    thread.join()

def handler(ws):
    try:
        talk(ws, "server")
    except Exception as e:
        errors.append(("server", "recv", repr(e)))

with serve(handler, "127.0.0.1", 0, ssl=server_ctx) as server:
    port = server.socket.getsockname()[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with connect("wss://localhost:%d/" % port, ssl=client_ctx, max_size=None) as ws:
        talk(ws, "client")
    server.shutdown()
assert not errors, errors
print("ok")
"""


def test_websockets_sync_client_and_server_both_ways_at_once(files):
    pytest.importorskip("websockets.sync.client")
    script = WEBSOCKETS_CHILD.format(chain=str(files / "chain.pem"), ca=str(files / "ca.pem"))
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                             timeout=150)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung: {e.stderr!r}")
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stderr[-3000:]


# -- a server-name callback changing the context that runs the handshake

@pytest.mark.parametrize("setter", ["load_cert_chain", "set_ciphers", "load_verify_locations"])
def test_server_name_callback_may_change_its_own_context(files, setter):
    """Loading a certificate lazily from the callback works as in the stdlib:
    the handshake goes on with what it had, later ones see the change."""
    calls = {
        "load_cert_chain": lambda ctx: ctx.load_cert_chain(files / "other.pem"),
        "set_ciphers": lambda ctx: ctx.set_ciphers("ECDHE+AESGCM"),
        "load_verify_locations": lambda ctx: ctx.load_verify_locations(files / "ca.pem"),
    }
    seen = {}
    for side, factory in FACTORIES.items():
        server_ctx = server_of(factory, files)
        errors = []

        def callback(obj, name, ctx):
            try:
                calls[setter](ctx)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        server_ctx.sni_callback = callback
        client_ctx = factory(ssl.PROTOCOL_TLS_CLIENT)
        client_ctx.check_hostname = False
        client_ctx.verify_mode = ssl.CERT_NONE
        certs = []
        for _ in range(2):
            link = Link(client_ctx, server_ctx).handshake()
            certs.append(link.client.getpeercert(binary_form=True))
        assert errors == []
        seen[side] = [cert == certs[0] for cert in certs]
    assert seen["velk"] == seen["stdlib"]


def test_change_from_the_callback_is_checked_at_once(files):
    server_ctx = server_of(velk.SSLContext, files)
    errors = []

    def callback(obj, name, ctx):
        try:
            ctx.load_cert_chain(files / "ca.pem")  # a certificate without its key
        except ssl.SSLError as e:
            errors.append(e)

    server_ctx.sni_callback = callback
    client_ctx = client_of(velk.SSLContext, files)
    Link(client_ctx, server_ctx).handshake()
    assert len(errors) == 1
    Link(client_ctx, server_ctx).handshake()  # the context is as it was
