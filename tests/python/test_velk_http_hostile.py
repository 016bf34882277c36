"""velk.http against servers that misbehave (hostile_http.py): connections
dropped without close_notify (during the handshake, inside a record, in a
close-delimited or chunked body, in an HTTP/2 response), servers that flood
and never read, malformed HTTP/2 answers, compression bombs. Every client
runs in a child process with a time and memory limit: a spin or a hang
fails the test instead of holding the suite."""
import gzip
import json
import os
import pathlib
import resource
import subprocess
import sys
import textwrap
import zlib

import pytest

import hostile_http as hostile

CLIENT = textwrap.dedent("""
    import asyncio, json, sys
    import httpx, velk.http
    url, ca, mode, method, timeout, size, eof = sys.argv[1:8]
    timeout, size = float(timeout), int(size)
    content = b"x" * size if size else None
    if eof == "raise":  # TLS objects that raise SSLEOFError after the end of the stream
        sys.path.insert(0, sys.argv[8])
        import hostile_http
        ca = hostile_http.EofRaisingContext.make(ca)

    def report(**fields):
        print(json.dumps(fields))

    def sync():
        with httpx.Client(transport=velk.http.Transport("chromium", verify=ca), timeout=timeout) as client:
            if eof == "whole":  # read whole, as get() reads
                response = client.request(method, url, content=content)
                return response.status_code, len(response.content), len(response.content)
            with client.stream(method, url, content=content) as response:
                largest = total = 0
                for chunk in response.iter_bytes():
                    largest, total = max(largest, len(chunk)), total + len(chunk)
                return response.status_code, total, largest

    async def asyncio_():
        async with httpx.AsyncClient(transport=velk.http.AsyncTransport("chromium", verify=ca),
                                     timeout=timeout) as client:
            if eof == "whole":
                response = await client.request(method, url, content=content)
                return response.status_code, len(response.content), len(response.content)
            async with client.stream(method, url, content=content) as response:
                largest = total = 0
                async for chunk in response.aiter_bytes():
                    largest, total = max(largest, len(chunk)), total + len(chunk)
                return response.status_code, total, largest

    try:
        status, total, largest = sync() if mode == "sync" else asyncio.run(asyncio_())
        report(status=status, total=total, largest=largest)
    except Exception as e:
        report(error=type(e).__name__, message=str(e), httpx=isinstance(e, httpx.HTTPError))
""")

MEMORY_LIMIT = 1 << 30


def _limits():
    # A sanitizer runtime preloaded into the interpreter (scripts/sanitize.sh)
    # maps terabytes of shadow memory: no address-space limit then.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_client(files, url, mode, method="GET", timeout=2.0, size=0, deadline=40):
    """What the child's request ended with; a child still running after
    |deadline| seconds (a spin or a hang) fails the test. Mode "sync-eof"
    and "async-eof": TLS objects that raise SSLEOFError after the end of the
    stream; "sync-whole" and "async-whole": the body read whole (get())
    instead of streamed."""
    mode, _, eof = mode.partition("-")
    eof = {"eof": "raise", "whole": "whole"}.get(eof, "want")
    try:
        out = subprocess.run([sys.executable, "-c", CLIENT, url, str(files / "ca.pem"), mode, method, str(timeout),
                              str(size), eof, str(pathlib.Path(__file__).parent)],
                             capture_output=True, text=True, timeout=deadline, preexec_fn=_limits)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the client was still running after {deadline} s (timeout={timeout})")
    lines = out.stdout.strip().splitlines()
    assert lines, out.stderr[-3000:]
    return json.loads(lines[-1])


@pytest.fixture
def serve(files):
    servers = []

    def start(behave, alpn=("http/1.1",), raw=False, small_buffers=False):
        server = hostile.HostileServer(files, list(alpn) if alpn else None, behave, raw=raw,
                                       small_buffers=small_buffers)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


MODES = ["sync", "async"]
EOF_MODES = MODES + ["sync-eof", "async-eof"]
BODY = b"abcdefghij" * 1000


@pytest.mark.parametrize("mode", EOF_MODES)
def test_a_close_during_the_handshake_is_a_connect_error_at_once(files, serve, mode):
    server = serve(hostile.close_at_once, alpn=None, raw=True)
    seen = run_client(files, server.url, mode, timeout=30)
    assert seen["error"] == "ConnectError" and seen["httpx"], seen


@pytest.mark.parametrize("mode", MODES)
def test_a_plaintext_answer_to_the_hello_is_a_connect_error_at_once(files, serve, mode):
    server = serve(hostile.answer_in_plaintext, alpn=None, raw=True)
    seen = run_client(files, server.url, mode, timeout=30, deadline=20)
    assert seen["error"] == "ConnectError" and seen["httpx"], seen


@pytest.mark.parametrize("mode", MODES)
def test_a_handshake_sent_a_byte_at_a_time_times_out_at_the_connect_timeout(files, serve, mode):
    server = serve(hostile.slow_handshake)
    seen = run_client(files, server.url, mode, timeout=2, deadline=20)
    assert seen.get("error") == "ConnectTimeout", seen


@pytest.mark.parametrize("mode", EOF_MODES)
def test_a_close_delimited_body_is_read_whole_without_close_notify(files, serve, mode):
    server = serve(hostile.http11(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n" + BODY))
    seen = run_client(files, server.url, mode, timeout=30)
    assert seen == {"status": 200, "total": len(BODY), "largest": seen.get("largest")}, seen


CUT = [
    # A chunked body cut after its first chunk.
    ("chunked", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n", False),
    # A body shorter than its Content-Length.
    ("content-length", b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + BODY[:500], False),
    # The response's last TLS record cut in half.
    ("record", b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\n\r\n" + BODY, True),
]


@pytest.mark.parametrize("mode", EOF_MODES)
@pytest.mark.parametrize("name, answer, cut_record", CUT, ids=[c[0] for c in CUT])
def test_a_cut_body_is_a_remote_protocol_error(files, serve, mode, name, answer, cut_record):
    server = serve(hostile.http11(answer, cut_record=cut_record))
    seen = run_client(files, server.url, mode, timeout=30)
    assert seen.get("error") in ("RemoteProtocolError", "ReadError") and seen["httpx"], seen


@pytest.mark.parametrize("mode", MODES)
def test_a_damaged_record_fails_the_request_at_once(files, serve, mode):
    # The server then holds the connection open: only the record can end it.
    server = serve(hostile.http11(b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\n\r\n" + BODY, damaged=True,
                                  then="hold"))
    seen = run_client(files, server.url, mode, timeout=20, deadline=15)
    assert seen.get("error") in ("RemoteProtocolError", "ReadError") and seen["httpx"], seen
    assert "bad" in seen["message"].lower() or "decrypt" in seen["message"].lower(), seen


@pytest.mark.parametrize("mode", EOF_MODES)
def test_an_http2_response_cut_by_a_dropped_connection(files, serve, mode):
    server = serve(hostile.h2_answer([(b":status", b"200")], BODY, cut=True), alpn=["h2"])
    seen = run_client(files, server.url, mode, timeout=30)
    assert seen.get("error") == "RemoteProtocolError", seen


# HTTP/2 bodies and the content-length they come with: (headers, body,
# cut, what the client ends with).
LENGTHS = {
    "exact": ([(b":status", b"200"), (b"content-length", b"10000")], BODY, False, 200),
    "short": ([(b":status", b"200"), (b"content-length", b"100000")], BODY, False, "RemoteProtocolError"),
    "long": ([(b":status", b"200"), (b"content-length", b"5000")], BODY, False, "RemoteProtocolError"),
    "two": ([(b":status", b"200"), (b"content-length", b"10000"), (b"content-length", b"5000")], BODY, False,
            "RemoteProtocolError"),
    "huge": ([(b":status", b"200"), (b"content-length", b"999999999999999999")], BODY, True, "RemoteProtocolError"),
    "cut": ([(b":status", b"200"), (b"content-length", b"10000")], BODY, True, "RemoteProtocolError"),
}


@pytest.mark.parametrize("mode", MODES + ["sync-whole", "async-whole"])
@pytest.mark.parametrize("case", sorted(LENGTHS))
def test_an_http2_body_is_whole_only_at_its_content_length(files, serve, mode, case):
    """Streamed or read whole, a body is handed over only when exactly its
    content-length came; a length no memory holds costs none (the child
    runs within a gibibyte of address space)."""
    headers, body, cut, ends = LENGTHS[case]
    server = serve(hostile.h2_answer(headers, body, cut=cut), alpn=["h2"])
    seen = run_client(files, server.url, mode, timeout=10)
    if ends == 200:
        assert seen == {"status": 200, "total": len(body), "largest": seen["largest"]}, seen
    else:
        assert seen.get("error") == ends and seen["httpx"], seen


@pytest.mark.parametrize("mode", MODES)
def test_a_malformed_status_is_a_remote_protocol_error(files, serve, mode):
    server = serve(hostile.h2_answer([(b":status", b"abc")]), alpn=["h2"])
    seen = run_client(files, server.url, mode, timeout=30)
    assert seen.get("error") == "RemoteProtocolError" and "status" in seen["message"], seen


@pytest.mark.parametrize("mode", MODES)
def test_a_server_flooding_pings_and_never_reading_times_out(files, serve, mode):
    server = serve(hostile.ping_flood, alpn=["h2"], small_buffers=True)
    # The answers take some seconds to fill the buffers between us: before
    # that a client is merely waiting, after it a write is blocked.
    seen = run_client(files, server.url, mode, timeout=8, deadline=30)
    assert seen.get("error") in ("ReadTimeout", "WriteTimeout"), seen


@pytest.mark.parametrize("mode", MODES)
def test_a_server_that_stops_reading_an_upload_times_out(files, serve, mode):
    server = serve(hostile.stop_reading_upload, alpn=["h2"])
    seen = run_client(files, server.url, mode, method="POST", timeout=2, size=64 << 20, deadline=25)
    assert seen.get("error") == "WriteTimeout", seen


# -- compression bombs: a small body that decodes to 256 MiB of zeros


BOMB_SIZE = 256 << 20


def _bomb(encoding):
    zeros = bytes(1 << 20)
    if encoding == "gzip":
        out = zlib.compressobj(9, zlib.DEFLATED, zlib.MAX_WBITS | 16)
        return b"".join(out.compress(zeros) for _ in range(BOMB_SIZE >> 20)) + out.flush()
    if encoding == "br":
        import brotli
        compressor = brotli.Compressor(quality=5)
        return b"".join(compressor.process(zeros) for _ in range(BOMB_SIZE >> 20)) + compressor.finish()
    import zstandard
    chunks = zstandard.ZstdCompressor(level=3).compressobj()
    return b"".join(chunks.compress(zeros) for _ in range(BOMB_SIZE >> 20)) + chunks.flush()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("encoding", ["gzip", "br", "zstd"])
def test_compression_bombs_decode_in_bounded_pieces(files, serve, mode, encoding):
    body = _bomb(encoding)
    assert len(body) < 1 << 20
    head = f"HTTP/1.1 200 OK\r\ncontent-encoding: {encoding}\r\ncontent-length: {len(body)}\r\n\r\n".encode()
    server = serve(hostile.http11(head + body, then="hold"))
    seen = run_client(files, server.url, mode, timeout=30, deadline=120)
    assert seen.get("total") == BOMB_SIZE, seen
    # Each piece handed to the caller is small, whatever the ratio: memory
    # follows what the caller reads (httpx's own decoders give up to the
    # whole 256 MiB at once here; brotli's buffer stops growing at the limit,
    # past it by one growth step).
    assert seen["largest"] <= 1 << 17, seen


def test_decoded_bodies_keep_their_headers_and_read_as_httpx_reads(files, serve):
    import brotli
    text = b"velk " * 50000
    for encoding, data in [("gzip", gzip.compress(text)), ("br", brotli.compress(text)),
                           ("deflate", zlib.compress(text)), ("gzip, br", brotli.compress(gzip.compress(text))),
                           ("identity", text), ("x-unknown", text)]:
        head = f"HTTP/1.1 200 OK\r\ncontent-encoding: {encoding}\r\ncontent-length: {len(data)}\r\n\r\n".encode()
        server = serve(hostile.http11(head + data, then="hold"))
        import httpx
        import velk.http
        with httpx.Client(transport=velk.http.Transport("chromium", verify=str(files / "ca.pem"))) as client:
            response = client.get(server.url)
        assert response.headers["content-encoding"] == encoding
        assert response.content == text, encoding


# -- what our own hostile servers found


FLOODS = [
    ("continuation", hostile.continuation_flood, ["h2"], ("RemoteProtocolError",)),
    ("informational", hostile.informational_flood, ["http/1.1"], ("RemoteProtocolError",)),
    ("endless-head", hostile.endless_head, ["http/1.1"], ("RemoteProtocolError",)),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name, behave, alpn, errors", FLOODS, ids=[f[0] for f in FLOODS])
def test_floods_end_the_request_with_bounded_memory(files, serve, mode, name, behave, alpn, errors):
    server = serve(behave, alpn=alpn)
    seen = run_client(files, server.url, mode, timeout=10, deadline=30)
    assert seen.get("error") in errors, seen
