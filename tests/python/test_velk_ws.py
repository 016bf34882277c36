"""velk.ws against real WebSocket peers on 127.0.0.1: websockets' own
server (over velk's TLS, so that it sees each client's ClientHello) and a
raw server that misbehaves on request. What velk sends is held against
what the real browsers sent (captured into the presets by
scripts/make_websocket_profiles.py); messages round-trip blocking and on
asyncio."""
import asyncio
import base64
import hashlib
import importlib.util
import os
import re
import socket
import ssl
import threading

import pytest

websockets = pytest.importorskip("websockets")
from websockets.exceptions import (ConnectionClosedError, ConnectionClosedOK, InvalidHandshake,  # noqa: E402
                                   InvalidStatus)
from websockets.asyncio.server import serve  # noqa: E402
from websockets.sync.server import serve as serve_sync  # noqa: E402

import velk  # noqa: E402
import velk.ws  # noqa: E402
from proxy_peers import ConnectProxy, Socks5Proxy  # noqa: E402

BROWSERS = ["chromium", "firefox"]
MODES = ["sync", "asyncio"]
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BIG = 16 * 1024 * 1024


def _server_context(files):
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    return ctx


PADDING = 21


def _without_padding(fp):
    """The JA4 of a ClientHello less BoringSSL's padding extension, which
    comes and goes with the random length of a GREASE ECH payload (as the
    presets' velk_ja4 notes)."""
    d = fp.to_dict()
    d["extensions_order"] = [ext for ext in d["extensions_order"] if ext != PADDING]
    d["padding"] = None
    return velk.fingerprint_from_dict(d).ja4_string()


class EchoServer:
    """websockets' asyncio server over a velk server context, on a thread
    of its own: echoes every message and keeps, per connection, the
    Upgrade request's lines as they came, the JA4 of the ClientHello, the
    messages and the close code it received. /close-4001 closes at once
    with 4001; /fragments first sends a message in three fragments."""

    def __init__(self, files):
        self.seen = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        ctx = _server_context(files)

        async def start():
            return await serve(self._handle, "127.0.0.1", 0, ssl=ctx, max_size=2 * BIG, ping_interval=None)
        self._server = self._run(start())
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"wss://localhost:{self.port}"

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(30)

    async def _handle(self, ws):
        record = {"path": ws.request.path, "lines": list(ws.request.headers.raw_items()),
                  "ja4": _without_padding(velk.client_fingerprint(ws.transport.get_extra_info("ssl_object"))),
                  "extensions": [extension.name for extension in ws.protocol.extensions], "messages": [],
                  "done": threading.Event()}
        self.seen.append(record)
        try:
            if ws.request.path == "/close-4001":
                await ws.close(4001, "server says bye")
                return
            if ws.request.path == "/fragments":
                await ws.send(["frag", "ment", "ed"])
            async for message in ws:
                record["messages"].append(message)
                await ws.send(message)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            received = ws.protocol.close_rcvd
            record["close"] = None if received is None else (received.code, received.reason)
            record["done"].set()

    def last(self, path):
        """The last connection to |path|, once its handler has finished."""
        record = [record for record in self.seen if record["path"] == path][-1]
        assert record["done"].wait(10)
        return record

    def close(self):
        async def stop():
            self._server.close()
            # Connections whose TLS close waits for a client long gone
            # (asyncio waits for the peer's close_notify) are left behind.
            await asyncio.wait([asyncio.ensure_future(self._server.wait_closed())], timeout=2)
        self._run(stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


@pytest.fixture(scope="module")
def echo(files):
    server = EchoServer(files)
    yield server
    server.close()


def _connect(mode, url, preset, files, **kwargs):
    """velk.ws.connect (sync) or connect_async (asyncio), trusting the
    test CA unless told otherwise."""
    kwargs.setdefault("verify", str(files / "ca.pem"))
    if mode == "sync":
        return velk.ws.connect(url, preset, **kwargs)
    return velk.ws.connect_async(url, preset, **kwargs)


def _run(mode, url, preset, files, body, **kwargs):
    """body(ws) for sync; for asyncio body is a coroutine function. Returns
    its result, the connection closed."""
    if mode == "sync":
        with _connect(mode, url, preset, files, **kwargs) as ws:
            return body(ws)

    async def main():
        async with _connect(mode, url, preset, files, **kwargs) as ws:
            return await body(ws)
    return asyncio.run(main())


def _placeless(lines):
    """Header lines with host names and ports and the random key out of
    the values, which differ between the browsers' capture and ours."""
    out = []
    for name, value in lines:
        value = re.sub(r"(example\.test|localhost|127\.0\.0\.1):\d+", "HOST", value)
        if name.lower() == "sec-websocket-key":
            value = "KEY"
        out.append((name, value))
    return out


# What the capture's page opened, and how the same WebSocket is asked of velk.
CASES = {
    "same_origin": ("/ws", {"cookies": {"velk_a": "1", "velk_b": "2"}}),
    "subprotocols": ("/ws-protocols", {"cookies": "velk_a=1; velk_b=2", "subprotocols": ["chat", "json"]}),
    "cross_site": ("/ws-cross", {"origin": "https://example.test:1"}),
}


@pytest.mark.parametrize("preset", BROWSERS)
@pytest.mark.parametrize("kind", sorted(CASES))
def test_upgrade_request_is_the_browsers(files, echo, preset, kind):
    """The Upgrade request's lines (order, case and values) equal the real
    browser's for the same WebSocket, on the wire as websockets' server
    read them; blocking and asyncio send the same."""
    path, kwargs = CASES[kind]
    captured = velk.presets.info(preset)["websocket"]["captured"][kind]
    for mode in MODES:
        if mode == "sync":
            _run(mode, echo.url + path, preset, files, lambda ws: ws.send("x"), **kwargs)
        else:
            async def body(ws):
                await ws.send("x")
            _run(mode, echo.url + path, preset, files, body, **kwargs)
        sent = echo.last(path)["lines"]
        assert _placeless(sent) == _placeless(captured["headers"]), (mode, sent)


@pytest.mark.parametrize("preset", BROWSERS)
def test_server_sees_velks_ja4_and_the_browsers_alpn(files, echo, preset):
    """The WebSocket's own connection offers what the browser's offered
    (http/1.1 alone), in the preset's exact form: the server sees the JA4
    of the browser's own WebSocket connection."""
    entry = velk.presets.info(preset)["websocket"]
    assert entry["alpn"] == ["http/1.1"]
    for mode in MODES:
        if mode == "sync":
            _run(mode, echo.url + "/ja4", preset, files, lambda ws: ws.send("x"))
        else:
            async def body(ws):
                await ws.send("x")
            _run(mode, echo.url + "/ja4", preset, files, body)
        seen = echo.last("/ja4")["ja4"]
        assert seen == entry["velk_ja4"] == entry["ja4"], mode  # the browser's own, in the exact form
        assert seen[8:10] == entry["ja4"][8:10] == "h1"
        assert seen.split("_")[1] == entry["ja4"].split("_")[1]
        assert seen != velk.presets.info(preset)["velk_ja4"]  # the page's connection offers h2


def test_compression_negotiated_and_left_out(files, echo):
    """The browser's permessage-deflate offer is negotiated with websockets'
    server; compression=False leaves the line out."""
    _run("sync", echo.url + "/deflate", "chromium", files, lambda ws: ws.send("x" * 1000))
    assert echo.last("/deflate")["extensions"] == ["permessage-deflate"]
    assert echo.last("/deflate")["messages"] == ["x" * 1000]
    _run("sync", echo.url + "/plain", "chromium", files, lambda ws: ws.send("y"), compression=False)
    record = echo.last("/plain")
    assert record["extensions"] == []
    assert "sec-websocket-extensions" not in [name.lower() for name, _ in record["lines"]]


def test_request_options_take_the_browsers_places(files, echo):
    """A header of the caller's takes the place of the browser's line of the
    same name (its case kept); one the browser does not send goes last;
    the connection's own lines cannot be given."""
    _run("sync", echo.url + "/own", "chromium", files, lambda ws: ws.send("x"),
         headers=[("user-agent", "velk-test"), ("X-Extra", "1")], origin="https://app.example.test")
    lines = echo.last("/own")["lines"]
    names = [name for name, _ in lines]
    template = [name for name, _ in velk.presets.info("chromium")["websocket"]["headers"]]
    assert names.index("User-Agent") == [n for n in template if n in names].index("User-Agent")
    assert dict(lines)["User-Agent"] == "velk-test"
    assert lines[-1] == ("X-Extra", "1")
    assert dict(lines)["Origin"] == "https://app.example.test"
    with pytest.raises(ValueError, match="Sec-WebSocket-Key"):
        velk.ws.connect(echo.url, headers=[("Sec-WebSocket-Key", "AAAA")])
    with pytest.raises(ValueError, match="CR, LF"):
        velk.ws.connect(echo.url, headers=[("X-A", "1\r\nX-B: 2")])
    with pytest.raises(ValueError, match="no WebSocket profile"):
        velk.ws.connect(echo.url, "curl")


def _sync_exchange(ws):
    out = {}
    ws.send("héllo")
    out["text"] = ws.recv()
    ws.send(b"\x00\xff" * 10)
    out["binary"] = ws.recv()
    ws.send(["frag", "ment", "ed"])  # one message in three frames
    out["fragmented"] = ws.recv()
    big = os.urandom(BIG)
    ws.send(big)
    out["big"] = hashlib.sha256(ws.recv()).hexdigest() == hashlib.sha256(big).hexdigest()
    out["pong"] = ws.ping(b"velk").wait(10)
    ws.close(4000, "client says bye")
    return out


async def _async_exchange(ws):
    out = {}
    await ws.send("héllo")
    out["text"] = await ws.recv()
    await ws.send(b"\x00\xff" * 10)
    out["binary"] = await ws.recv()
    await ws.send(["frag", "ment", "ed"])
    out["fragmented"] = await ws.recv()
    big = os.urandom(BIG)
    await ws.send(big)
    out["big"] = hashlib.sha256(await ws.recv()).hexdigest() == hashlib.sha256(big).hexdigest()
    await asyncio.wait_for(await ws.ping(b"velk"), 10)
    out["pong"] = True
    await ws.close(4000, "client says bye")
    return out


@pytest.mark.timeout(120)
@pytest.mark.parametrize("preset", BROWSERS)
@pytest.mark.parametrize("mode", MODES)
def test_messages_round_trip(files, echo, preset, mode):
    """Text, binary, a fragmented message, 16 MiB, a ping and a close code
    through websockets' server, compressed as negotiated."""
    path = f"/echo-{preset}-{mode}"
    body = _sync_exchange if mode == "sync" else _async_exchange
    out = _run(mode, echo.url + path, preset, files, body, max_size=2 * BIG)
    assert out == {"text": "héllo", "binary": b"\x00\xff" * 10, "fragmented": "fragmented", "big": True,
                   "pong": True}
    record = echo.last(path)
    assert record["messages"][:3] == ["héllo", b"\x00\xff" * 10, "fragmented"]
    assert len(record["messages"][3]) == BIG
    assert record["close"] == (4000, "client says bye")


@pytest.mark.parametrize("mode", MODES)
def test_server_fragments_and_close_codes(files, echo, mode):
    """A message the server sends in fragments arrives whole; the server's
    close code 4001 ends recv() with ConnectionClosedError carrying it."""
    if mode == "sync":
        assert _run(mode, echo.url + "/fragments", "firefox", files, lambda ws: ws.recv()) == "fragmented"
        with velk.ws.connect(echo.url + "/close-4001", "firefox", verify=str(files / "ca.pem")) as ws:
            with pytest.raises(ConnectionClosedError) as caught:
                ws.recv()
    else:
        async def first(ws):
            return await ws.recv()
        assert _run(mode, echo.url + "/fragments", "firefox", files, first) == "fragmented"

        async def closed():
            async with velk.ws.connect_async(echo.url + "/close-4001", "firefox",
                                             verify=str(files / "ca.pem")) as ws:
                with pytest.raises(ConnectionClosedError) as caught:
                    await ws.recv()
                return caught
        caught = asyncio.run(closed())
    assert caught.value.rcvd.code == 4001 and caught.value.rcvd.reason == "server says bye"


def test_plain_ws_scheme(files):
    """ws:// (no TLS) with websockets' server: the browser's lines, with
    an http:// origin."""
    seen = []

    def handle(ws):
        seen.append(list(ws.request.headers.raw_items()))
        ws.send(ws.recv())

    with serve_sync(handle, "127.0.0.1", 0) as server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        port = server.socket.getsockname()[1]
        with velk.ws.connect(f"ws://127.0.0.1:{port}/", "firefox") as ws:
            ws.send("plain")
            assert ws.recv() == "plain"
        server.shutdown()
        thread.join(10)
    assert dict(seen[0])["Origin"] == f"http://127.0.0.1:{port}"


def test_verification_is_on_by_default(files, echo):
    """Without the test CA the server's certificate is refused, as ssl
    refuses it."""
    with pytest.raises(ssl.SSLCertVerificationError):
        velk.ws.connect(echo.url + "/", "chromium")


# -- servers that misbehave


def _accept(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


class HostileServer:
    """A TLS server (velk) that reads an Upgrade request and then does what
    its path says, each connection on its own thread."""

    def __init__(self, files):
        self._ctx = _server_context(files)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.url = f"wss://localhost:{self.port}"
        self._stop = threading.Event()
        self._threads = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._handle, args=(sock,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _handle(self, sock):
        sock.settimeout(10)
        try:
            with self._ctx.wrap_socket(sock, server_side=True) as tls:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1]
                key = next(line.split(":", 1)[1].strip() for line in lines
                           if line.lower().startswith("sec-websocket-key:"))
                self._act(tls, path, key)
        except (OSError, ssl.SSLError, StopIteration):
            pass

    def _act(self, tls, path, key):
        upgrade = (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Accept: {_accept(key)}\r\n\r\n").encode()
        if path == "/bad-accept":
            tls.sendall(upgrade.replace(_accept(key).encode(), _accept("x" * 24).encode()))
        elif path == "/forbidden":
            tls.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        elif path == "/garbage":
            tls.sendall(b"SSH-2.0-OpenSSH\r\n\r\n")
        elif path == "/hangup":
            return
        elif path == "/endless-headers":
            tls.sendall(b"HTTP/1.1 101 Switching Protocols\r\n")
            for _ in range(1000):
                tls.sendall(b"X-Filler: " + b"a" * 100 + b"\r\n")
        elif path == "/huge-frame":
            tls.sendall(upgrade + b"\x82\x7f" + (1 << 62).to_bytes(8, "big"))
        elif path == "/mid-frame":
            tls.sendall(upgrade + b"\x82\x7e\x10\x00" + b"z" * 100)
            return
        # /silent, and after the frames above: wait for the client to leave.
        tls.settimeout(0.5)
        while not self._stop.is_set():
            try:
                if not tls.recv(4096):
                    return
            except socket.timeout:
                continue

    def close(self):
        self._stop.set()
        self._listener.close()
        self._thread.join(10)
        for thread in self._threads:
            thread.join(15)


@pytest.fixture(scope="module")
def hostile(files):
    server = HostileServer(files)
    yield server
    server.close()


def _open_and_recv(mode, url, files, **kwargs):
    """Opens (and for a 101, receives once); raises what velk.ws raises."""
    if mode == "sync":
        with velk.ws.connect(url, "chromium", verify=str(files / "ca.pem"), **kwargs) as ws:
            return ws.recv(timeout=10)

    async def main():
        async with velk.ws.connect_async(url, "chromium", verify=str(files / "ca.pem"), **kwargs) as ws:
            return await asyncio.wait_for(ws.recv(), 10)
    return asyncio.run(main())


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("path, error, match", [
    ("/bad-accept", InvalidHandshake, "Sec-WebSocket-Accept"),
    ("/forbidden", InvalidStatus, "403"),
    ("/garbage", InvalidHandshake, ""),
    ("/hangup", InvalidHandshake, ""),
    ("/endless-headers", InvalidHandshake, ""),
    ("/silent", TimeoutError, "timed out"),
])
def test_hostile_handshakes_fail_clearly(files, hostile, mode, path, error, match):
    """A wrong accept key, a 403, something else than HTTP, a server that
    hangs up, one whose headers never end, one that never answers: the
    handshake fails with websockets' error naming it (or a timeout within
    open_timeout), never hangs."""
    with pytest.raises(error, match=match):
        _open_and_recv(mode, hostile.url + path, files, open_timeout=2)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("path, code", [("/huge-frame", 1009), ("/mid-frame", None)])
def test_hostile_frames_close_the_connection(files, hostile, mode, path, code):
    """A frame announcing 2**62 bytes is refused at once (close 1009,
    message too big) without waiting for or buffering it; a server that
    closes mid-frame ends recv() with ConnectionClosedError."""
    with pytest.raises(ConnectionClosedError) as caught:
        _open_and_recv(mode, hostile.url + path, files, close_timeout=2)
    if code is not None:
        assert caught.value.sent is not None and caught.value.sent.code == code
    else:
        assert caught.value.rcvd is None


class _BioServer:
    """One TLS connection served through the stdlib's SSLObject, so that a
    test decides which records go out together."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def feed(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

    def read_until(self, marker):
        data = b""
        while marker not in data:
            try:
                data += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.feed()
        return data


@pytest.mark.timeout(20)
def test_close_notify_with_the_last_frame(files):
    """A server that sends its close frame and its close_notify together,
    then waits for the client's close_notify before closing (as asyncio's
    TLS does): the blocking client answers it, and the connection ends at
    once rather than after close_timeout (60 s here, past the test's own
    timeout)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    outcome = {}

    def serve_one():
        sock, _ = listener.accept()
        sock.settimeout(15)
        try:
            server = _BioServer(sock, ctx)
            head = server.read_until(b"\r\n\r\n").decode("latin-1")
            key = next(line.split(":", 1)[1].strip() for line in head.split("\r\n")
                       if line.lower().startswith("sec-websocket-key:"))
            server.tls.write((f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              f"Sec-WebSocket-Accept: {_accept(key)}\r\n\r\n").encode())
            server.flush()
            server.tls.write(b"\x88\x02\x03\xe8")  # close, 1000
            try:
                server.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            server.flush()  # the close frame and close_notify in one write
            while True:
                try:
                    server.tls.unwrap()
                    outcome["client_close_notify"] = True
                    break
                except ssl.SSLWantReadError:
                    server.feed()
                except ssl.SSLError:
                    continue  # the client's close frame, read past
        except (OSError, EOFError, StopIteration) as e:
            outcome["error"] = repr(e)
        finally:
            sock.close()

    thread = threading.Thread(target=serve_one, daemon=True)
    thread.start()
    with velk.ws.connect(f"wss://localhost:{port}/", "chromium", verify=str(files / "ca.pem"),
                         close_timeout=60) as ws:
        with pytest.raises(ConnectionClosedOK):
            ws.recv()
    thread.join(15)
    listener.close()
    assert outcome == {"client_close_notify": True}
    assert ws.close_code == 1000


@pytest.mark.timeout(120)
def test_many_short_connections_blocking(files, echo):
    """websockets' reading thread starts before the request goes out, and
    the server's session tickets arrive while it is written: fifty
    connections open, echo and close, every one cleanly."""
    for n in range(50):
        with velk.ws.connect(echo.url + "/short", "firefox", verify=str(files / "ca.pem")) as ws:
            ws.send(str(n))
            assert ws.recv(timeout=20) == str(n)
        assert ws.close_code == 1000


@pytest.mark.timeout(60)
def test_full_duplex_blocking(files, echo):
    """One thread sends while websockets' own thread reads the echoes: the
    TLS records of both go out whole and in order (no bad record MAC, no
    lost message)."""
    messages = [os.urandom(8192) for _ in range(300)]
    with velk.ws.connect(echo.url + "/duplex", "chromium", verify=str(files / "ca.pem")) as ws:
        sender = threading.Thread(target=lambda: [ws.send(message) for message in messages])
        sender.start()
        received = [ws.recv(timeout=20) for _ in messages]
        sender.join(20)
    assert received == messages


# -- proxies (those of proxy_peers: a CONNECT proxy, over TLS too, and SOCKS5)


@pytest.fixture(scope="module")
def connect_proxy():
    proxy = ConnectProxy()
    yield proxy
    proxy.close()


@pytest.fixture(scope="module")
def https_proxy(files):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    proxy = ConnectProxy(ctx)
    yield proxy
    proxy.close()


@pytest.fixture(scope="module")
def socks5_proxy():
    proxy = Socks5Proxy()
    yield proxy
    proxy.close()


def _sync_opener(proxy):
    """A tunnel opener of one's own: CONNECT through |proxy|, blocking."""
    def opener(host, port, timeout):
        sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
        sock.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        answer = b""
        while not answer.endswith(b"\r\n\r\n"):
            answer += sock.recv(1)
        assert answer.startswith(b"HTTP/1.1 200")
        return sock
    return opener


def _async_opener(proxy):
    async def opener(host, port, timeout):
        reader, writer = await asyncio.open_connection("127.0.0.1", proxy.port)
        writer.write(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        answer = await reader.readuntil(b"\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 200")
        return reader, writer
    return opener


HAVE_PROXY_MODULE = importlib.util.find_spec("velk.http._proxy") is not None
NEEDS_PROXY_MODULE = pytest.mark.skipif(not HAVE_PROXY_MODULE, reason="velk.http has no proxy support here")

# The ways through a proxy, with the preset each is tried with: "opener",
# a function of one's own opening a CONNECT tunnel; "http", an http:// URL
# (velk.http's CONNECT); "socks5", the name resolved here; "socks5h", the
# proxy resolves it.
PROXIED = [*[pytest.param("opener", preset, id=f"opener-{preset}") for preset in BROWSERS],
           pytest.param("http", "chromium", id="http-url", marks=NEEDS_PROXY_MODULE),
           pytest.param("socks5", "firefox", id="socks5", marks=NEEDS_PROXY_MODULE),
           pytest.param("socks5h", "firefox", id="socks5h", marks=NEEDS_PROXY_MODULE)]


def _proxy_argument(way, mode, connect_proxy, socks5_proxy):
    if way == "opener":
        return (_sync_opener if mode == "sync" else _async_opener)(connect_proxy)
    if way == "http":
        return connect_proxy.url
    return f"{way}://127.0.0.1:{socks5_proxy.port}"


@pytest.mark.parametrize("way, preset", PROXIED)
@pytest.mark.parametrize("mode", MODES)
def test_through_a_proxy(files, echo, connect_proxy, socks5_proxy, way, preset, mode):
    """The WebSocket goes through the proxy to the server, which sees the
    preset's ClientHello (velk's JA4) and Upgrade request unchanged, the
    Origin of the server's own site; the proxy was asked for the server
    (a SOCKS5 proxy by name only with socks5h://)."""
    path = f"/via-{way}-{preset}-{mode}"
    proxy = _proxy_argument(way, mode, connect_proxy, socks5_proxy)
    heads, requests = len(connect_proxy.heads), len(socks5_proxy.requests)
    if mode == "sync":
        got = _run(mode, echo.url + path, preset, files, lambda ws: (ws.send("via"), ws.recv())[1], proxy=proxy)
    else:
        async def body(ws):
            await ws.send("via")
            return await ws.recv()
        got = _run(mode, echo.url + path, preset, files, body, proxy=proxy)
    assert got == "via"
    # This connection's requests to the proxies, and none to the other.
    connects = [head.split(b"\r\n", 1)[0] for head in connect_proxy.heads[heads:]]
    asked = [(request["host"], request["port"]) for request in socks5_proxy.requests[requests:]]
    if way in ("opener", "http"):
        assert (connects, asked) == ([f"CONNECT localhost:{echo.port} HTTP/1.1".encode()], [])
    else:
        assert (connects, asked) == ([], [("localhost" if way == "socks5h" else "127.0.0.1", echo.port)])
    record = echo.last(path)
    assert record["ja4"] == velk.presets.info(preset)["websocket"]["velk_ja4"]
    direct = velk.presets.info(preset)["websocket"]["captured"]["same_origin"]["headers"]
    assert [name for name, _ in record["lines"] if name != "Cookie"] == \
        [name for name, _ in direct if name != "Cookie"]
    assert dict(record["lines"])["Origin"] == f"https://localhost:{echo.port}"


@NEEDS_PROXY_MODULE
def test_through_an_https_proxy(files, echo, https_proxy):
    """TLS to the proxy, and the WebSocket's own TLS inside it (asyncio);
    the blocking client says it cannot, rather than going another way."""
    async def body(ws):
        await ws.send("inside")
        return await ws.recv()
    assert _run("asyncio", echo.url + "/https-proxy", "chromium", files, body, proxy=https_proxy.url) == "inside"
    assert https_proxy.heads[-1].startswith(f"CONNECT localhost:{echo.port} HTTP/1.1".encode())
    assert echo.last("/https-proxy")["ja4"] == velk.presets.info("chromium")["websocket"]["velk_ja4"]
    with pytest.raises(NotImplementedError, match="connect_async"):
        velk.ws.connect(echo.url + "/https-proxy-sync", verify=str(files / "ca.pem"), proxy=https_proxy.url)


@pytest.mark.skipif(HAVE_PROXY_MODULE, reason="velk.http has proxy support here")
def test_proxy_url_without_proxy_support(files, echo):
    with pytest.raises(velk.ws.ProxyUnavailable, match="proxy"):
        velk.ws.connect(echo.url, proxy="http://127.0.0.1:9")


def test_environment_proxy_is_used(files, echo, connect_proxy, monkeypatch):
    """With trust_env (the default) the environment's proxy is taken, never
    skipped silently; trust_env=False goes straight."""
    monkeypatch.setenv("https_proxy", connect_proxy.url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    before = len(connect_proxy.heads)
    if HAVE_PROXY_MODULE:
        _run("sync", echo.url + "/env", "chromium", files, lambda ws: ws.send("x"))
        assert len(connect_proxy.heads) == before + 1
    else:
        with pytest.raises(velk.ws.ProxyUnavailable):
            velk.ws.connect(echo.url + "/env", verify=str(files / "ca.pem"))
    _run("sync", echo.url + "/env-off", "chromium", files, lambda ws: ws.send("x"), trust_env=False)
    assert len(connect_proxy.heads) == before + (1 if HAVE_PROXY_MODULE else 0)


def test_closed_connection_ok(files, echo):
    """A clean close by the client: the iteration ends, no error."""
    with velk.ws.connect(echo.url + "/ok", "firefox", verify=str(files / "ca.pem")) as ws:
        ws.send("one")
        assert ws.recv() == "one"
    with pytest.raises(ConnectionClosedOK):
        ws.send("after")
