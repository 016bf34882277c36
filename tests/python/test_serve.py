"""velk serve under hostile clients: clients that vanish after their
ClientHello, floods of HTTP/2 control frames, header blocks over several
frames, protocol errors, HTTP/1.1 spoken after h2 was selected, clients that
refuse the certificate. The server runs as a child process; every test
checks its log lines and that it printed no traceback."""
import gc
import json
import os
import queue
import signal
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time

import pytest

import velk._serve as serve_module

pytestmark = pytest.mark.timeout(180)
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Under AddressSanitizer freed memory waits in its quarantine: sizes say nothing.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
GOAWAY, SETTINGS, HEADERS, CONTINUATION = 7, 4, 1, 9


class Served:
    """A `velk serve --json` child: its port, and its log lines as they come."""

    def __init__(self, tmp_path, *args):
        env = {**os.environ, "TMPDIR": str(tmp_path)}
        self.proc = subprocess.Popen([sys.executable, "-m", "velk", "serve", "--port", "0", "--json", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stderr.readline()
        assert line.startswith("velk: serving on https://127.0.0.1:"), line
        self.port = int(line.rsplit(":", 1)[1].strip("/\n"))
        self.lines = queue.Queue()
        # Each pipe has one reader of its own: a stop() that read stdout
        # too (communicate) could take half of a line from this thread.
        self._err = []
        self._readers = [threading.Thread(target=self._read, daemon=True),
                         threading.Thread(target=lambda: self._err.extend(self.proc.stderr), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def events(self, count, timeout=30):
        return [self.lines.get(timeout=timeout) for _ in range(count)]

    def outcome_of(self, client, timeout=30):
        """The events of one client (by its local address) until its outcome."""
        seen = []
        while True:
            row = self.lines.get(timeout=timeout)
            if row["client"] == client:
                seen.append(row)
                if row["event"] != "hello":
                    return seen

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=15)
        return "".join(self._err)


@pytest.fixture
def served(tmp_path):
    server = Served(tmp_path)
    yield server
    err = server.stop()
    assert "Traceback" not in err, err


def client_hello():
    """A ClientHello from Python's ssl, as bytes on the wire."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def name(sock):
    host, port = sock.getsockname()[:2]
    return f"{host}:{port}"


def tls(port, alpn=("h2",), verify=False):
    ctx = ssl.create_default_context()
    if not verify:
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def read_frames(sock):
    """Every frame until the server closes: (kind, flags, stream, payload)."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    frames, at = [], 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        frames.append((data[at + 3], data[at + 4], int.from_bytes(data[at + 5:at + 9], "big"),
                       data[at + 9:at + 9 + length]))
        at += 9 + length
    return frames


def goaway_code(frames):
    codes = [int.from_bytes(payload[4:8], "big") for kind, _, _, payload in frames if kind == GOAWAY]
    assert codes, frames
    return codes[0]


def test_a_client_is_logged_as_soon_as_its_hello_is_seen(served):
    """The hello line comes while the client still holds the connection;
    its outcome line comes when it goes."""
    with socket.create_connection(("127.0.0.1", served.port)) as sock:
        sock.sendall(client_hello())
        hello = served.lines.get(timeout=30)
        assert hello["event"] == "hello" and hello["client"] == name(sock)
        assert hello["sni"] == "localhost" and hello["ja4"].startswith("t13d")
        client = name(sock)
    outcome = served.outcome_of(client)[-1]
    assert outcome["event"] == "failed" and "closed the connection" in outcome["reason"]


def test_clients_that_vanish_or_send_garbage_get_one_line_each(served):
    cases = []
    for first in (b"", b"GET / HTTP/1.1\r\n\r\n", b"\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00"):
        sock = socket.create_connection(("127.0.0.1", served.port))
        sock.sendall(first)
        cases.append(name(sock))
        sock.close()
    for client in cases:
        events = served.outcome_of(client)
        assert [e["event"] for e in events] == ["failed"]
        assert events[0]["reason"].startswith("no ClientHello")


def test_a_client_refusing_the_self_signed_certificate_is_logged(served):
    with pytest.raises(ssl.SSLCertVerificationError):
        sock = tls(served.port, verify=True)
    events = served.events(2)
    assert [e["event"] for e in events] == ["hello", "failed"]
    assert "refused the certificate" in events[1]["reason"]


def test_http2_after_h2_speaking_http1_gets_goaway_at_once(served):
    with tls(served.port) as sock:
        assert sock.selected_alpn_protocol() == "h2"
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        frames = read_frames(sock)  # returns when the server closes, not after a timeout
        client = name(sock)
    assert goaway_code(frames) == 1  # PROTOCOL_ERROR
    outcome = served.outcome_of(client)[-1]
    assert outcome["event"] == "failed" and "not HTTP/2 after h2 was selected" in outcome["reason"]


def test_http2_client_closing_without_a_request(served):
    with tls(served.port) as sock:
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0, b""))
        client = name(sock)
    outcome = served.outcome_of(client)[-1]
    assert outcome["event"] == "closed" and outcome["requests"] == 0, outcome.get("reason")
    assert outcome["http2"]["akamai"] is None


def h2_client():
    import h2.config
    import h2.connection
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    return conn


def request(conn, stream, extra=()):
    conn.send_headers(stream, [(":method", "GET"), (":authority", "localhost"), (":scheme", "https"),
                               (":path", "/"), *extra], end_stream=True)


def responses(sock, conn, count):
    import h2.events
    bodies, done = {}, 0
    while done < count:
        data = sock.recv(65536)
        assert data, "the server closed before answering"
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                done += 1
        sock.sendall(conn.data_to_send())
    return {stream: json.loads(body) for stream, body in bodies.items()}


def test_headers_with_continuation_are_answered(served):
    """A 20 KB cookie: h2 sends the header block as HEADERS + CONTINUATION."""
    import velk
    conn = h2_client()
    cookie = "a=" + "x" * 20000
    request(conn, 1, [("cookie", cookie), ("accept", "*/*")])
    data = conn.data_to_send()
    assert any(kind == CONTINUATION for kind, *_ in read_frames_from(data[len(PREFACE):]))
    with tls(served.port) as sock:
        sock.sendall(data)
        seen = responses(sock, conn, 1)[1]
    sent = [("cookie", cookie), ("accept", "*/*")]
    assert seen["http2"]["akamai"].endswith("|m,a,s,p")
    assert seen["http2"]["ja4h"] == velk.ja4h("GET", "2", [(":method", "GET"), (":authority", "localhost"),
                                                          (":scheme", "https"), (":path", "/"), *sent])


def read_frames_from(data):
    at, out = 0, []
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        out.append((data[at + 3], data[at + 4]))
        at += 9 + length
    return out


def test_stream_id_too_low_and_bad_frames_end_with_goaway(served):
    for frames in ([frame(HEADERS, 0x5, 3, b"\x82\x84\x87\x41\x09localhost"),
                    frame(HEADERS, 0x5, 1, b"\x82\x84\x87\x41\x09localhost")],  # StreamIDTooLowError
                   [frame(CONTINUATION, 0x4, 1, b"\x82")],  # CONTINUATION without HEADERS
                   [frame(HEADERS, 0x5, 1, b"\xff\xff\xff\xff")]):  # a header block HPACK refuses
        with tls(served.port) as sock:
            sock.sendall(PREFACE + frame(SETTINGS, 0, 0, b"") + b"".join(frames))
            received = read_frames(sock)
            client = name(sock)
        assert goaway_code(received) in (1, 9)  # PROTOCOL_ERROR or COMPRESSION_ERROR
        assert served.outcome_of(client)[-1]["event"] in ("answered", "failed")


def test_a_flood_of_settings_frames_is_cut_off(served):
    """64 MiB of SETTINGS after the preface: the server stops the client with
    ENHANCE_YOUR_CALM long before the end (the first flight is not kept
    beyond its limit, and every frame is looked at once). More than the
    kernel's socket buffers take (up to 4 MiB sending and 32 MiB receiving
    here): with 8 MiB the client could hand over the whole flood before the
    server had read its first frames."""
    chunk = frame(SETTINGS, 0, 0, b"\x00\x04\x00\x01\x00\x00") * 4096
    flood = 64 << 20
    with tls(served.port) as sock:
        sock.sendall(PREFACE)
        sent = 0
        try:
            while sent < flood:
                sock.sendall(chunk)
                sent += len(chunk)
        except (ssl.SSLError, OSError):
            pass
        frames = read_frames(sock)
        client = name(sock)
    assert sent < flood
    assert goaway_code(frames) == 11  # ENHANCE_YOUR_CALM
    assert served.outcome_of(client)[-1]["event"] == "failed"


def test_the_first_flight_is_read_once(monkeypatch):
    """The fingerprint is computed once from the first flight, whatever the
    number of reads it arrives in."""
    calls = []
    real = serve_module.profile
    monkeypatch.setattr(serve_module, "profile", lambda data: calls.append(len(data)) or real(data))
    conn = h2_client()
    request(conn, 1)
    data = conn.data_to_send()
    flight = serve_module.FirstFlight()
    for i in range(len(data)):
        flight.feed(data[i:i + 1])
    assert flight.done and calls == []
    assert flight.profile()["akamai"] == real(data)["akamai"] and len(calls) == 1
    big = serve_module.FirstFlight()
    ping = frame(6, 0, 0, b"\x00" * 8)
    for _ in range(serve_module.FIRST_FLIGHT_LIMIT // (len(ping) * 64) + 2):
        big.feed(ping * 64)
    assert big.done and big.profile() is None


@pytest.mark.parametrize("peer", [None, ("127.0.0.1", 5), ("::1", 7, 0, 0), "weird"])
def test_peer_names_of_any_shape(peer):
    class Writer:
        def get_extra_info(self, key):
            return peer

    label = serve_module._peer(Writer())
    assert label in ("unknown", "127.0.0.1:5", "[::1]:7")


def test_clients_resetting_at_once_leave_no_traceback(served):
    """Connections reset before the server asks for their peer name."""
    for _ in range(50):
        sock = socket.create_connection(("127.0.0.1", served.port))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
    with tls(served.port, alpn=("http/1.1",)) as sock:  # still serving
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        assert read_all(sock).startswith(b"HTTP/1.1 200 OK")


def read_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_the_self_signed_key_is_readable_by_its_owner_only(served, tmp_path):
    files = [p for p in tmp_path.glob("velk-serve-*/*")]
    assert files and all(stat.S_IMODE(p.stat().st_mode) == 0o600 for p in files), \
        [(p.name, oct(p.stat().st_mode)) for p in files]
    assert stat.S_IMODE(files[0].parent.stat().st_mode) == 0o700


VANISHING = r"""
import asyncio, ctypes, gc, io, os, socket, ssl, sys, threading
import velk._serve as serve

count = int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE

def hello():
    i, o = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(i, o, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        return o.read()

class Out(io.StringIO):
    def __init__(self):
        super().__init__()
        self.outcomes = 0
        self.done = threading.Event()
    def write(self, line):
        if '"hello"' not in line:
            self.outcomes += 1
            if self.outcomes >= self.target:
                self.done.set()
        return len(line)

out = Out()
ports = []
started = threading.Event()
def ready(port):
    ports.append(port)
    started.set()
loop = asyncio.new_event_loop()
threading.Thread(target=lambda: loop.run_until_complete(
    serve.run("127.0.0.1", 0, sys.argv[1], None, serve.Log(True, out), ready)), daemon=True).start()
started.wait(30)

def vanish(n):
    out.target, out.done = out.outcomes + n, threading.Event()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", ports[0]))
        s.sendall(hello())
        s.close()
    assert out.done.wait(120), out.outcomes

def rss():
    # What the process holds, not what glibc keeps of freed memory between
    # BoringSSL's and Python's allocations.
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

gc.disable()
vanish(200)   # warm-up
gc.collect()
vanish(count)
cycles = gc.collect()
before = rss()
vanish(count)
vanish(count)
print(cycles, count, rss() - before)
"""


def test_clients_vanishing_after_their_hello_leave_no_cycles_and_flat_memory(files):
    """With the collector off, thousands of clients that send a ClientHello
    and vanish leave no garbage cycle behind and the resident size stays
    flat: each connection is freed when it closes."""
    count = 1000
    out = subprocess.run([sys.executable, "-c", VANISHING, str(files / "chain.pem"), str(count)],
                         capture_output=True, text=True, timeout=170)
    assert out.returncode == 0, out.stderr[-3000:]
    cycles, n, growth_kib = map(int, out.stdout.split())
    assert cycles < 50, f"{cycles} objects in cycles after {n} connections"
    if not SANITIZED:
        assert growth_kib < 4 * 1024, f"resident size grew by {growth_kib} KiB over {2 * n} connections"


@pytest.mark.parametrize("data,name,refused", [
    (b"\x15\x03\x03\x00\x02\x02\x30", "UNKNOWN_CA", True),
    (b"\x14\x03\x03\x00\x01\x01\x15\x03\x03\x00\x02\x02\x2a", "BAD_CERTIFICATE", True),
    (b"\x15\x03\x03\x00\x02\x02\x28", "HANDSHAKE_FAILURE", False),
    (b"\x15\x03\x03\x00\x13" + bytes(19), None, False),  # encrypted: BoringSSL reads it
    (b"\x17\x03\x03\x00\x02\x02\x30", None, False),
])
def test_plaintext_alerts_are_read(data, name, refused):
    alert = serve_module.PeerAlert.read(data)
    assert (alert.reason if alert else None) == name
    assert bool(alert and alert.refused_certificate) == refused


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.skipif(SANITIZED, reason="resident size means nothing under AddressSanitizer")
def test_velk_serve_memory_stays_flat_over_thousands_of_vanishing_clients(served):
    """The command itself, measured from outside: 3,000 clients that send a
    ClientHello and vanish leave its resident size about where it was (a
    client kept until the collector runs costs about 100 KiB: 300 MiB here;
    what remains is glibc keeping freed memory, which the in-process test
    above trims before measuring)."""
    hello = client_hello()

    def vanish(count):
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", served.port))
            sock.sendall(hello)
            sock.close()
        outcomes = 0
        while outcomes < count:
            outcomes += served.lines.get(timeout=60)["event"] != "hello"

    vanish(1000)
    before = resident_kib(served.proc.pid)
    vanish(3000)
    growth = resident_kib(served.proc.pid) - before
    assert growth < 32 * 1024, f"velk serve grew by {growth} KiB over 3,000 clients"


def test_an_answer_waits_for_the_clients_flow_control_window(served):
    """A client that opens with a zero stream window gets its answer once it
    gives window, not before and not lost."""
    import h2.events
    import h2.settings
    conn = h2_client()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    request(conn, 1)
    with tls(served.port) as sock:
        sock.sendall(conn.data_to_send())
        got = b""
        sock.settimeout(2)
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.DataReceived):
                        got += event.data
                sock.sendall(conn.data_to_send())
        except (TimeoutError, socket.timeout):
            pass
        assert got == b""  # headers only: no window for the body
        sock.settimeout(30)
        conn.increment_flow_control_window(1 << 20, stream_id=1)
        sock.sendall(conn.data_to_send())
        seen = responses(sock, conn, 1)[1]
    assert seen["alpn_selected"] == "h2"


def test_an_endless_http1_request_head_is_refused(served):
    with tls(served.port, alpn=("http/1.1",)) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"X-Pad: " + b"a" * 70000)
        assert read_all(sock).startswith(b"HTTP/1.1 431 ")


def test_a_client_dribbling_its_hello_is_cut_off(served):
    """One byte of a ClientHello and then silence: the handshake's time
    limit ends it."""
    with socket.create_connection(("127.0.0.1", served.port)) as sock:
        sock.sendall(b"\x16")
        sock.settimeout(serve_module.HANDSHAKE_TIMEOUT + 20)
        assert sock.recv(100) == b""  # closed by the server
        client = name(sock)
    outcome = served.outcome_of(client)[-1]
    assert outcome["event"] == "failed" and "no ClientHello" in outcome["reason"]
