"""velk._h2, the HTTP/2 client session over nghttp2: a module of its own
that exports nothing but its init, and frames shaped exactly as the Python
session shapes them."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from velk import _h2


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_h2_module_is_abi3_and_exports_only_its_init():
    path = _h2.__file__
    assert os.path.basename(path) == "_h2.abi3.so"
    defined = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in defined.stdout.splitlines() if line.strip()] == ["PyInit__h2"]
    undefined = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True)
    # nghttp2 is inside, hidden: nothing of a system libnghttp2 can bind.
    assert [s for s in undefined.stdout.split() if "nghttp2" in s] == []
    needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    assert "libnghttp2" not in needed


# -- the same frames from both sessions

import random  # noqa: E402

import hpack  # noqa: E402
import httpx  # noqa: E402

from velk.http._native import NativeSession  # noqa: E402
from velk.http._profile import Profile  # noqa: E402
from velk.http._session import Session  # noqa: E402
from velk.http._streams import PREFACE  # noqa: E402

_HEADERS, _PRIORITY_FLAG, _END_STREAM = 0x1, 0x20, 0x1
CHUNK = 16384


def frame(kind: int, flags: int, stream_id: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


class Frames:
    """What one session sent, frame by frame, with its header blocks
    decoded in order (the names, values and their order, and whether a
    field was sent never-indexed)."""

    def __init__(self) -> None:
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.preface_seen = False

    def parse(self, data: bytes):
        if not self.preface_seen:
            assert data.startswith(PREFACE)
            data, self.preface_seen = data[len(PREFACE):], True
        out = []
        while data:
            length = int.from_bytes(data[:3], "big")
            kind, flags, stream_id = data[3], data[4], int.from_bytes(data[5:9], "big")
            payload, data = data[9:9 + length], data[9 + length:]
            assert len(payload) == length
            if kind == _HEADERS:
                priority = payload[:5] if flags & _PRIORITY_FLAG else b""
                fragment = payload[len(priority):]
                while not flags & 0x4:  # CONTINUATION frames up to END_HEADERS
                    length = int.from_bytes(data[:3], "big")
                    assert data[3] == 0x9 and int.from_bytes(data[5:9], "big") == stream_id
                    flags |= data[4]
                    fragment, data = fragment + data[9:9 + length], data[9 + length:]
                block = self.decoder.decode(fragment, raw=True)
                out.append(("HEADERS", flags, stream_id, priority.hex(), [(bytes(k), bytes(v)) for k, v in block]))
            else:
                out.append((kind, flags, stream_id, payload.hex()))
        return out


class Pair:
    """The Python session and the native one, fed the same server bytes and
    driven through the same calls; every step's output compared."""

    def __init__(self, profile: Profile, seed: int) -> None:
        self.profile = profile
        self.sessions = [Session(profile, rng=random.Random(seed)), NativeSession(profile, rng=random.Random(seed))]
        self.parsers = [Frames(), Frames()]
        self.sent = []

    def same(self, outputs):
        frames = [parser.parse(out) for parser, out in zip(self.parsers, outputs)]
        assert frames[0] == frames[1]
        self.sent += frames[0]
        return frames[0]

    def preface(self):
        return self.same([s.preface() + s.data_to_send() for s in self.sessions])

    def receive(self, data: bytes):
        touched = [s.receive(data) for s in self.sessions]
        self.same([s.data_to_send() for s in self.sessions])
        return touched

    def open(self, kind: str, given, method: str = "GET", path: str = "/", end_stream: bool = True):
        headers = self.profile.headers(kind, method, "https", "example.com", path, given)
        streams = [s.open(kind, headers, end_stream=end_stream) for s in self.sessions]
        assert streams[0].id == streams[1].id
        return streams, self.same([s.data_to_send() for s in self.sessions])

    def call(self, name: str, streams, *args):
        for session, stream in zip(self.sessions, streams):
            getattr(session, name)(stream, *args)
        return self.same([s.data_to_send() for s in self.sessions])

    def read(self, streams):
        """Takes what each stream holds, consumed in equal steps (the Python
        session holds one chunk per frame, the native one a piece per feed)."""
        totals = []
        for session, stream in zip(self.sessions, streams):
            total = sum(len(chunk) for chunk in stream.chunks)
            stream.chunks.clear()
            for at in range(0, total, CHUNK):
                session.consumed(stream, min(CHUNK, total - at))
            totals.append(total)
        assert totals[0] == totals[1]
        return totals[0], self.same([s.data_to_send() for s in self.sessions])


def response_frames(encoder: hpack.Encoder, stream_id: int, size: int) -> bytes:
    head = frame(_HEADERS, 0x4, stream_id, encoder.encode([(":status", "200"), ("content-type", "text/plain")]))
    body = b"".join(frame(0x0, 0, stream_id, b"x" * min(CHUNK, size - at)) for at in range(0, size, CHUNK))
    return head + body


SERVER_SETTINGS = frame(0x4, 0, 0, b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big")
                                             for k, v in ((3, 100), (4, 65535), (5, 16384))))
SETTINGS_ACK = frame(0x4, 0x1, 0)


def settings_frame(*entries) -> bytes:
    return frame(0x4, 0, 0, b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big") for k, v in entries))


@pytest.mark.parametrize("server_settings", [SERVER_SETTINGS, settings_frame((3, 100), (9, 1), (4, 65535))],
                         ids=["plain", "no-rfc7540-priorities"])
@pytest.mark.parametrize("preset,grease", [("chromium", False), ("chromium", True), ("firefox", False)])
def test_native_session_sends_the_python_sessions_frames(preset, grease, server_settings):
    """SETTINGS (order, values, the GREASE id and value), the connection and
    stream WINDOW_UPDATEs, the first stream id, HEADERS flags and priority
    (chromium's exclusive chain on the newest stream of its urgency) and
    the header list in order with split cookies, a body's DATA, the window
    refills at half a window, the SETTINGS ACK, RST_STREAM on cancel,
    REFUSED_STREAM and GOAWAY replay marks, and the closing GOAWAY: the
    same from both sessions."""
    profile = Profile(preset, grease_setting=grease)
    pair = Pair(profile, seed=11)
    preface = pair.preface()
    settings = [f for f in preface if f[0] == 0x4]
    assert len(settings) == 1 and len(bytes.fromhex(settings[0][3])) == 6 * (len(profile.settings) + grease)
    assert [f[0] for f in preface] == [0x4] + ([0x8] if profile.connection_window_update else [])
    # A server that turns RFC 7540 priorities off (cut inside its SETTINGS):
    # the HEADERS priorities stay, as the browsers send them.
    pair.receive(server_settings[:14])
    pair.receive(server_settings[14:] + SETTINGS_ACK)

    a, sent = pair.open("navigation", [("cookie", "a=1; b=2"), ("x-custom", "v")])
    assert a[0].id == profile.first_stream_id and sent[0][1] & _PRIORITY_FLAG
    assert sent[0][0] == "HEADERS" and [f[0] for f in sent[1:]] == ([0x8] if profile.stream_window_update else [])
    assert sent[0][4].count((b"cookie", b"a=1")) == 1 and (b"cookie", b"b=2") in sent[0][4]
    b, sent = pair.open("subresource", [("priority", "u=2, i")], path="/b")
    c, sent = pair.open("fetch", [("content-type", "text/plain"), ("content-length", "100")], method="POST",
                        path="/c", end_stream=False)
    assert not sent[0][1] & _END_STREAM
    assert pair.call("send_data", c, b"y" * 100)[0][:3] == (0x0, 0, c[0].id)
    assert pair.call("end_request", c)[0][:3] == (0x0, _END_STREAM, c[0].id)

    # Each response a little over half a stream window, read: each stream's
    # window comes back once, and the connection's after the half of it.
    encoder = hpack.Encoder()
    size = profile.stream_window // 2 + CHUNK
    refills = []
    for streams in (a, b, c):
        pair.receive(response_frames(encoder, streams[0].id, size))
        assert [s.status for s in streams] == [200, 200]
        total, sent = pair.read(streams)
        assert total == size
        refills += sent
    updates = [(f[2], int(f[3], 16)) for f in refills if f[0] == 0x8]
    assert [stream_id for stream_id, _ in updates if stream_id] == [a[0].id, b[0].id, c[0].id]
    assert 0 in [stream_id for stream_id, _ in updates]

    d, _ = pair.open("navigation", [], path="/d")
    e, _ = pair.open("navigation", [], path="/e")
    pair.receive(frame(0x3, 0, d[0].id, (7).to_bytes(4, "big")))  # REFUSED_STREAM
    assert [(s.error.retry, str(s.error)) for s in d] == [(True, "the server reset the stream (REFUSED_STREAM)")] * 2
    pair.call("close_stream", a)  # its body was read, its end not yet come: cancelled
    f, _ = pair.open("subresource", [], path="/f")
    pair.receive(frame(0x7, 0, 0, e[0].id.to_bytes(4, "big") + (0).to_bytes(4, "big")))  # GOAWAY
    assert [s.error.retry for s in f] == [True, True] and [s.error for s in e] == [None, None]
    assert [s.can_open() for s in pair.sessions] == [False, False]
    assert pair.same([s.close() for s in pair.sessions])[-1][0] == 0x7
    sent_kinds = {f[0] for f in pair.sent}
    assert {0x4, 0x8, "HEADERS", 0x0, 0x3, 0x7} <= sent_kinds


# -- hostile servers, fed to both sessions in a child process

HOSTILE_CHILD = r"""
import json, os, resource, sys
sys.path.insert(0, sys.argv[3])
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import test_h2_native as t
from velk.http._native import NativeSession
from velk.http._profile import Profile
from velk.http._session import Session
session = {"native": NativeSession, "python": Session}[sys.argv[1]](Profile("chromium"))
session.preface()
session.receive(t.SERVER_SETTINGS + t.SETTINGS_ACK)
headers = session.profile.headers("navigation", "GET", "https", "example.com", "/", [])
stream = session.open("navigation", headers, end_stream=True)
session.data_to_send()
held = 0
for piece in t.HOSTILE[sys.argv[2]]():
    session.receive(piece)
    held = max(held, sum(len(c) for c in stream.chunks))
    session.data_to_send()
session.receive(t.SERVER_SETTINGS)  # after the failure: ignored or answered, never a crash
failure = stream.error or session.broken
print(json.dumps({"failure": str(failure) if failure else None, "held": held,
                  "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def _hpack_bomb():
    """One 4000-byte field into the table, then 3000 one-byte references to
    it: 12 MB of header list from 7 kB."""
    encoder = hpack.Encoder()
    block = encoder.encode([(":status", "200")]) + encoder.encode([(b"x-big", b"v" * 4000)], huffman=False)
    block += b"\xbe" * 3000  # index 62: the newest entry
    yield frame(_HEADERS, 0x4, 1, block)


def _window_abuse():
    """DATA past the stream's window (chromium's 6 MiB), never given back."""
    yield frame(_HEADERS, 0x4, 1, hpack.Encoder().encode([(":status", "200")]))
    for _ in range((6291456 >> 14) + 64):
        yield frame(0x0, 0, 1, b"d" * CHUNK)


def _window_overflow():
    yield frame(0x8, 0, 0, (0x7fffffff).to_bytes(4, "big")) * 2


def _bad_settings():
    yield frame(0x4, 0, 0, b"\x00\x03\x00\x00\x00")  # 5 bytes: not a multiple of 6


def _data_on_stream_zero():
    yield frame(0x0, 0, 0, b"x" * 10)


def _oversized_frame():
    """A 1 MiB frame where 16 KiB is the most the client takes."""
    yield (1 << 20).to_bytes(3, "big") + b"\x00\x00\x00\x00\x00\x01" + b"z" * (1 << 20)


def _continuation_flood():
    yield frame(_HEADERS, 0x0, 1, hpack.Encoder().encode([(":status", "200")]))
    for i in range(20000):
        yield frame(0x9, 0x0, 1, hpack.Encoder().encode([(f"x-{i}", "v" * 32)]))


def _push_promise():
    yield frame(0x5, 0x4, 1, (2).to_bytes(4, "big") + hpack.Encoder().encode([(":method", "GET")]))


def _garbage():
    yield bytes(range(256)) * 256


HOSTILE = {"hpack-bomb": _hpack_bomb, "window-abuse": _window_abuse, "window-overflow": _window_overflow,
           "bad-settings": _bad_settings, "data-on-stream-0": _data_on_stream_zero,
           "oversized-frame": _oversized_frame, "continuation-flood": _continuation_flood,
           "push-promise": _push_promise, "garbage": _garbage}


@pytest.mark.parametrize("engine", ["native", "python"])
@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_frames_fail_the_request_with_bounded_memory(engine, case):
    """Each hostile answer fails the request (the stream or the whole
    connection) with a message; the process survives, holds no more than a
    window of body, and stays within a gibibyte."""
    out = subprocess.run([sys.executable, "-c", HOSTILE_CHILD, engine, case, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["failure"], seen
    assert seen["held"] <= 6291456
    if case == "hpack-bomb" and engine == "native":
        assert seen["failure"] == "the server sent more than 262144 bytes of headers"


@pytest.mark.timeout(900)
def test_the_velk_http_suites_pass_on_the_python_session(monkeypatch):
    """velk.http speaks HTTP/2 through velk._h2 unless told otherwise
    (http2_engine="python" or VELK_HTTP2_ENGINE=python): the pure-Python
    session stays selectable, and passes the same tests."""
    import velk.http
    from velk.http import _async, _sync
    monkeypatch.delenv("VELK_HTTP2_ENGINE", raising=False)
    assert velk.http.Transport().http2_engine == "native"
    assert velk.http.AsyncTransport(http2_engine="python").http2_engine == "python"
    with pytest.raises(ValueError, match="the HTTP/2 engine must be one of native, python, not 'h3'"):
        velk.http.Transport(http2_engine="h3")
    assert _sync.session_class("python") is Session and _async.session_class("native") is NativeSession
    with velk.http.Client(http2_engine="python") as client:
        assert client._transport.http2_engine == "python"
        assert client._transport.through("http://127.0.0.1:1").http2_engine == "python"
    monkeypatch.setenv("VELK_HTTP2_ENGINE", "python")
    assert velk.http.AsyncClient()._transport.http2_engine == "python"
    monkeypatch.delenv("VELK_HTTP2_ENGINE")
    here = os.path.dirname(__file__)
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                          os.path.join(here, "test_velk_http.py"), os.path.join(here, "test_velk_http_hostile.py")],
                         capture_output=True, text=True, timeout=850, cwd=here,
                         env={**os.environ, "VELK_HTTP2_ENGINE": "python"})
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-2000:]
    assert " passed" in out.stdout


def test_the_h2_package_loads_only_for_the_python_session():
    """The native engine needs none of it (a megabyte and more of memory
    in every process that imports velk.http)."""
    code = "\n".join([
        "import sys, velk.http",
        "from velk.http._native import session_class",
        "velk.http.Transport().close()",
        "velk.http.AsyncTransport()",
        "print('h2' in sys.modules, 'hpack' in sys.modules)",
        "session_class('python')",
        "print('h2' in sys.modules)",
    ])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["False", "False", "True"]


@pytest.mark.parametrize("bad", [(b"X-Upper", b"v"), (b"x-nul", b"a\x00b"), (b"x-crlf", b"a\r\nb"),
                                 (b"x\nname", b"v"), (b"", b"v"), (b":late", b"v")])
def test_refused_fields_send_nothing_and_keep_the_connection(bad):
    """Both sessions refuse a field HTTP/2 cannot carry with the same
    message before anything is encoded; the next request goes out whole on
    the same stream id."""
    profile = Profile("chromium")
    pair = Pair(profile, seed=5)
    pair.preface()
    headers = profile.headers("navigation", "GET", "https", "example.com", "/", []) + [bad]
    messages = []
    for session in pair.sessions:
        with pytest.raises(httpx.LocalProtocolError) as refused:
            session.open("navigation", headers, end_stream=True)
        messages.append(str(refused.value))
        assert session.data_to_send() == b"" and session.broken is None
    assert messages[0] == messages[1] and repr(bad[0])[1:] in messages[0]
    streams, sent = pair.open("navigation", [])
    assert streams[0].id == 1 and sent[0][0] == "HEADERS"


def test_receive_releases_the_gil_and_one_thread_at_a_time_is_let_in():
    """While one thread's receive() works through a body, another thread
    runs Python (it could not if the GIL were held) and is told the session
    is in use rather than let in."""
    import threading
    profile = Profile("chromium")
    session = NativeSession(profile)
    session.preface()
    session.receive(SERVER_SETTINGS + SETTINGS_ACK)
    stream = session.open("navigation", profile.headers("navigation", "GET", "https", "example.com", "/", []), True)
    body = frame(_HEADERS, 0x4, stream.id, hpack.Encoder().encode([(":status", "200")]))
    pieces = [frame(0x0, 0, stream.id, b"d" * CHUNK) * 64 for _ in range(100)]  # 1 MiB each
    done = threading.Event()
    refused = []

    def feed():
        session.receive(body)
        for piece in pieces:
            session.receive(piece)
            session.consumed(stream, sum(len(c) for c in stream.chunks))
            stream.chunks.clear()
        done.set()

    worker = threading.Thread(target=feed)
    worker.start()
    while not done.is_set():
        try:
            session.data_to_send()
        except RuntimeError as e:
            refused.append(str(e))
    worker.join()
    assert session.broken is None and stream.error is None
    assert refused and set(refused) == {"this Session is in use by another thread"}


def test_a_request_header_block_past_a_mebibyte_is_refused_and_the_connection_stays():
    """300 kB of request headers go out; 2 MB are refused before anything
    is sent (nghttp2 would have to hold them), and the next request still
    goes out whole."""
    profile = Profile("chromium")
    session = NativeSession(profile)
    parser = Frames()
    parser.parse(session.preface())
    session.receive(SERVER_SETTINGS + SETTINGS_ACK)
    parser.parse(session.data_to_send())
    base = profile.headers("navigation", "GET", "https", "example.com", "/", [])
    stream = session.open("navigation", base + [(b"x-large", b"a" * 300000)], end_stream=True)
    sent = parser.parse(session.data_to_send())
    assert sent[0][0] == "HEADERS" and sent[0][2] == stream.id and sent[0][4][-1] == (b"x-large", b"a" * 300000)
    with pytest.raises(httpx.LocalProtocolError, match="does not send this header block"):
        session.open("navigation", base + [(b"x-huge", b"a" * 2000000)], end_stream=True)
    assert session.broken is None and session.data_to_send() == b""
    after = session.open("navigation", base, end_stream=True)
    sent = parser.parse(session.data_to_send())
    assert [f[0] for f in sent] == ["HEADERS"] and sent[0][2] == after.id and sent[0][4] == base


def test_pushes_are_cancelled_where_a_profile_leaves_push_on():
    """A profile without SETTINGS_ENABLE_PUSH=0 may be pushed to: the push
    is cancelled, its bytes are not kept, and the request's own response
    arrives whole."""
    profile = Profile("chromium")
    profile.settings = [(k, v) for k, v in profile.settings if k != 2]
    session = NativeSession(profile)
    parser = Frames()
    parser.parse(session.preface())
    session.receive(SERVER_SETTINGS + SETTINGS_ACK)
    stream = session.open("navigation", profile.headers("navigation", "GET", "https", "example.com", "/", []), True)
    parser.parse(session.data_to_send())
    encoder = hpack.Encoder()
    promise = encoder.encode([(":method", "GET"), (":scheme", "https"), (":authority", "example.com"),
                              (":path", "/pushed")])
    session.receive(frame(0x5, 0x4, stream.id, (2).to_bytes(4, "big") + promise))
    sent = parser.parse(session.data_to_send())
    assert [(f[0], f[2], f[3]) for f in sent] == [(0x3, 2, (8).to_bytes(4, "big").hex())]  # RST_STREAM CANCEL
    pushed = frame(_HEADERS, 0x4, 2, encoder.encode([(":status", "200")])) + frame(0x0, 0x1, 2, b"p" * 1000)
    session.receive(pushed + response_frames(encoder, stream.id, 5000) + frame(0x0, 0x1, stream.id))
    assert session.broken is None and stream.error is None and stream.status == 200 and stream.ended
    assert b"".join(stream.chunks) == b"x" * 5000 and list(session.streams) == [stream.id]


def test_requests_started_together_on_asyncio_go_out_in_one_write():
    """The asyncio connection writes the first request at once, after the
    preface in the same write; the HEADERS of the requests started beside
    it in one turn of the loop go out together (one TLS record, not one per
    request)."""
    import asyncio

    from velk.http import _async

    class Transport:  # where the connection's bytes go
        def __init__(self):
            self.writes = []

        def write(self, data):
            self.writes.append(data)

        def set_protocol(self, protocol):
            pass

        def is_closing(self):
            return False

    class Writer:
        transport = Transport()

    async def run():
        writer = Writer()
        connection = _async._H2Connection(asyncio.StreamReader(), writer, Profile("chromium"), "native")
        client = httpx.AsyncClient()
        streams = [connection.try_open("subresource", client.build_request("GET", f"https://example.com/{i}"))
                   for i in range(10)]
        await asyncio.sleep(0)
        return writer.transport.writes, streams

    writes, streams = asyncio.run(run())
    assert len(writes) == 2  # the preface and the first HEADERS, then the others
    frames = Frames()  # the first write must start with the preface
    sent = [[f[2] for f in frames.parse(data) if f[0] == "HEADERS"] for data in writes]
    assert sent == [[1], list(range(3, 21, 2))]
    assert [s.id for s in streams] == list(range(1, 21, 2))


def test_headers_made_of_raw_fields_match_and_are_not_shared():
    """The transports' header lists (made of the request's raw fields, and
    kept for requests with the same) are what headers() makes for each
    preset, kind and set of fields, also after a caller changed a list it
    got."""
    cases = [("chromium", "navigation", []),
             ("chromium", "fetch", [("accept", "*/*"), ("cookie", "a=1; b=2")]),
             ("chromium", "navigation", [("cookie", "a=1; b=2"), ("x-own", "1")]),
             ("firefox", "navigation", [("cookie", "a=1; b=2")]),
             ("firefox", "subresource", [("user-agent", "mine"), ("te", "trailers")])]
    for preset, kind, given in cases * 2:
        profile = Profile(preset)
        want = profile.headers(kind, "GET", "https", "example.com", "/p", given)
        raw = [(name.encode(), value.encode()) for name, value in given]
        got = profile._headers_of_raw(kind, "GET", "https", "example.com", "/p", raw)
        assert got == want, (preset, kind, given)
        got.append((b"x-changed", b"by the caller"))
        got[-2:-1] = []


@pytest.mark.parametrize("mode", ["sync", "asyncio"])
def test_a_first_request_sent_early_is_taken_after_a_goaway(mode):
    """A new connection's first request goes out as the handshake ends; a
    GOAWAY that came before the connection around it was made must not
    leave it untaken ("the new connection takes no request"): the
    connection takes the sent stream, which fails as retryable."""
    import asyncio

    from velk.http import _async, _common, _sync
    goaway = frame(0x7, 0x0, 0, (0).to_bytes(4, "big") + (0).to_bytes(4, "big"))

    class Transport:
        def set_protocol(self, protocol):
            pass

        def write(self, data):
            pass

        def get_write_buffer_size(self):
            return 0

        def is_closing(self):
            return False

    class Writer:
        transport = Transport()

    async def run():
        request = httpx.AsyncClient().build_request("GET", "https://example.com/")
        first = _common.FirstRequest(Profile("chromium"), "native", "navigation", request)
        first()
        writes = []
        first.after_handshake("h2", writes.append)
        if mode == "sync":
            first.session.receive(frame(0x4, 0x0, 0, b"") + goaway)
            connection = _sync._H2Connection(None, Profile("chromium"), "native", first)
        else:
            reader = asyncio.StreamReader()
            reader.feed_data(frame(0x4, 0x0, 0, b"") + goaway)
            connection = _async._H2Connection(reader, Writer(), Profile("chromium"), "native", first)
        return connection.try_open("navigation", request), writes
    stream, writes = asyncio.run(run())
    assert len(writes) == 1 and writes[0].startswith(PREFACE)
    assert stream is not None and stream.id == 1
    assert stream.error is not None and stream.error.retry


# -- a body collected whole

def _window_increments(data: bytes, stream_id: int) -> int:
    total = 0
    while data:
        length = int.from_bytes(data[:3], "big")
        if data[3] == 0x8 and int.from_bytes(data[5:9], "big") == stream_id:
            total += int.from_bytes(data[9:13], "big")
        data = data[9 + length:]
    return total


def _collecting_session(content_length):
    profile = Profile("chromium")
    session = NativeSession(profile)
    session.preface()
    session.receive(SERVER_SETTINGS + SETTINGS_ACK)
    stream = session.open("navigation", profile.headers("navigation", "GET", "https", "example.com", "/", []), True)
    fields = [(":status", "200")] + ([("content-length", str(content_length))] if content_length is not None else [])
    session.receive(frame(_HEADERS, 0x4, stream.id, hpack.Encoder().encode(fields)))
    session.data_to_send()
    return session, stream


def _data(stream_id, body, end):
    pieces = [body[at:at + CHUNK] for at in range(0, len(body), CHUNK)] or [b""]
    return b"".join(frame(0x0, 0x1 if end and i == len(pieces) - 1 else 0, stream_id, piece)
                    for i, piece in enumerate(pieces))


# (content-length, bytes before collect, bytes after, whole): a body the
# server ends short of its length or runs past it is never handed over.
COLLECTED = {"exact": (20 << 20, 100000, (20 << 20) - 100000, True),
             "nothing-before": (300000, 0, 300000, True),
             "empty": (0, 0, 0, True),
             "short": (300000, 1000, 200000, False),
             "long": (300000, 1000, 400000, False)}


@pytest.mark.parametrize("case", sorted(COLLECTED))
def test_a_collected_body_comes_whole_in_one_piece_or_not_at_all(case):
    """After collect() the stream's bytes go into one object: nothing
    queues in its chunks, the windows are given back as they come (a 20 MiB
    body passes chromium's 15 MiB stream window), and collected() hands the
    body over once, only if exactly its content-length came."""
    length, before, after, whole = COLLECTED[case]
    body = bytes(random.Random(length).getrandbits(8) for _ in range(4096)) * ((before + after) // 4096 + 1)
    body = body[:before + after]
    session, stream = _collecting_session(length)
    if before:
        session.receive(_data(stream.id, body[:before], False))
    assert session.collect(stream) and stream.collecting and not stream.chunks
    given_back = _window_increments(session.data_to_send(), stream.id)
    for at in range(before, len(body), 1 << 20):
        session.receive(_data(stream.id, body[at:at + (1 << 20)], at + (1 << 20) >= len(body)))
        assert not stream.chunks
        given_back += _window_increments(session.data_to_send(), stream.id)
    if not after:
        session.receive(_data(stream.id, b"", True))
    taken = session.collected(stream)
    if whole:
        assert stream.ended and stream.error is None
        assert taken == body and session.collected(stream) is None
        assert given_back >= len(body) - session.profile.stream_window
    else:
        assert taken is None and stream.error is not None


def test_collect_declines_what_it_cannot_hold_and_reading_goes_on():
    """No content-length, or one past a gibibyte (the server's word only):
    the body is read piece by piece as before."""
    for length in (None, (1 << 30) + 1, 10 ** 18):
        session, stream = _collecting_session(length)
        session.receive(_data(stream.id, b"a" * 1000, False))
        assert not session.collect(stream) and not stream.collecting
        session.receive(_data(stream.id, b"b" * 1000, False))
        assert b"".join(stream.chunks) == b"a" * 1000 + b"b" * 1000 and stream.error is None


def test_the_engine_fails_a_stream_past_its_collected_size_and_lets_go_of_a_closed_one():
    """Bytes past the size collect() was given (the server's content-length
    as we read it) reset the stream rather than write past the object; a
    stream closed while collecting lets its object go."""
    session, stream = _collecting_session(None)
    engine = session._engine
    engine.collect(stream.id, 10, b"0123")
    with pytest.raises(ValueError, match="already collected"):
        engine.collect(stream.id, 10, b"")
    with pytest.raises(ValueError, match="shorter"):
        engine.collect(stream.id + 2, 3, b"0123")
    events = engine.receive(_data(stream.id, b"x" * 20, False))
    assert [(kind, stream_id) for kind, stream_id, _, _ in events] == [(4, stream.id)]
    assert "more body bytes than its content-length" in events[0][2]
    sent = Frames()
    sent.preface_seen = True
    assert (0x3, 0, stream.id, "00000001") in sent.parse(engine.data_to_send())  # RST_STREAM PROTOCOL_ERROR
    assert engine.collected(stream.id) is None

    session, stream = _collecting_session(5000)
    assert session.collect(stream)
    session.close_stream(stream)
    assert not stream.collecting and session._engine.collected(stream.id) is None
    session.receive(_data(stream.id, b"z" * 5000, True))  # a closed stream's bytes go back, nothing held
    assert not stream.chunks
