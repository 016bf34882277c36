"""HTTP servers for the velk.http tests, each on its own thread:

- ``H2Probe``: an HTTP/2 server made with the h2 package over the stdlib's
  ssl, which keeps every connection's first bytes (the client's first
  flight) and every request's header list as sent (cookies not joined), and
  misbehaves on request: ``/goaway-before`` (GOAWAY that leaves the request
  unprocessed, on the first try), ``/goaway-during`` (GOAWAY after part of the body, then the
  rest), ``/reset`` (RST_STREAM after the response headers), ``/refuse``
  (REFUSED_STREAM on the first try), ``/slow`` (no answer for 2 s).
- ``Http11Probe``: an HTTP/1.1 server over the stdlib's ssl (no h2 in its
  ALPN) that keeps every request's header lines as written.
- ``Nghttpd``: nghttp2's HTTP/2 server (C, its own process), serving files.
- ``Hypercorn``: the hypercorn server (HTTP/2 and HTTP/1.1, or HTTP/1.1
  only) with a small ASGI application: redirects, cookies, gzip and brotli
  bodies, downloads of any size, uploads, echo of the request's headers.
"""
import asyncio
import gzip
import hashlib
import json
import shutil
import socket
import ssl
import subprocess
import threading
import time
from typing import Any, Dict, List

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
from hyperframe.frame import GoAwayFrame

from tls_helpers import without_preload


class _LoopThread:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()

    def run(self, coroutine, timeout=20):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        self.loop.close()


def server_context(files, alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    ctx.set_alpn_protocols(alpn)
    return ctx


class _TlsServer:
    """An asyncio TLS server on its own thread, serving _handle."""

    def __init__(self, files, alpn, context=None):
        self.requests: List[Dict[str, Any]] = []
        self._thread = _LoopThread()
        self._server = self._thread.run(asyncio.start_server(self._handle, "127.0.0.1", 0,
                                                             ssl=context or server_context(files, alpn)))
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"https://localhost:{self.port}"

    def close(self):
        async def close():  # on the server's own loop: asyncio is not thread-safe
            self._server.close()
            # Connections still open end here, not in the collector after
            # the loop is gone ("Task was destroyed but it is pending").
            handlers = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in handlers:
                task.cancel()
            await asyncio.gather(*handlers, return_exceptions=True)
        self._thread.run(close())
        self._thread.stop()

    async def _handle(self, reader, writer):
        raise NotImplementedError


def velk_server_context(files, alpn):
    """A velk server context: it observes each client's ClientHello."""
    import velk
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    ctx.set_alpn_protocols(alpn)
    return ctx


class H2Probe(_TlsServer):
    """``velk_tls=True``: TLS by a velk server, which keeps the JA4 of each
    connection's ClientHello in ``ja4s``."""

    def __init__(self, files, velk_tls=False):
        self.flights: List[bytes] = []
        self.ja4s: List[str] = []
        self.connections = 0
        self._refused = set()  # paths (with their query) that misbehaved once
        context = velk_server_context(files, ["h2"]) if velk_tls else None
        super().__init__(files, ["h2"], context)

    async def _handle(self, reader, writer):
        self.connections += 1
        index = len(self.flights)
        self.flights.append(b"")
        self._observe(writer)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding="latin-1", normalize_inbound_headers=False))
        conn.initiate_connection()
        writer.write(conn.data_to_send())
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if len(self.flights[index]) < 1 << 16:
                    self.flights[index] += data
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        await self._answer(conn, writer, event)
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                writer.write(conn.data_to_send())
                await writer.drain()
        except (ConnectionError, ssl.SSLError, h2.exceptions.H2Error, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def _answer(self, conn, writer, event):
        headers = [list(pair) for pair in event.headers]
        path = dict(event.headers)[":path"]
        priority = event.priority_updated
        self.requests.append({"stream_id": event.stream_id, "headers": headers, "path": path,
                              "priority": None if priority is None else {
                                  "exclusive": int(priority.exclusive), "depends_on": priority.depends_on,
                                  "weight": priority.weight}})
        sid = event.stream_id
        body = json.dumps(headers).encode()
        once, path = path, path.split("?")[0]
        if path in ("/goaway-before", "/refuse") and once in self._refused:
            path = "/"  # misbehave once for each query, then answer the retry
        if path == "/goaway-before":
            self._refused.add(once)
            conn.close_connection(last_stream_id=max(sid - 2, 0))
            writer.write(conn.data_to_send())
            raise ConnectionError("gone")
        if path == "/refuse":
            self._refused.add(once)
            conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
            return
        if path == "/slow":
            await asyncio.sleep(2)
        conn.send_headers(sid, [(":status", "200"), ("content-length", str(len(body)))])
        if path == "/reset":
            conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
            return
        if path == "/goaway-during":
            conn.send_data(sid, body[:5])
            # Written by hand: h2 sends nothing more once it said GOAWAY.
            writer.write(conn.data_to_send() + GoAwayFrame(0, last_stream_id=sid).serialize())
            await writer.drain()
            await asyncio.sleep(0.05)
            conn.send_data(sid, body[5:], end_stream=True)
            writer.write(conn.data_to_send())
            await writer.drain()
            await asyncio.sleep(0.05)
            raise ConnectionError("done")
        conn.send_data(sid, body, end_stream=True)


    def _observe(self, writer):
        import velk
        ssl_object = writer.get_extra_info("ssl_object")
        if getattr(ssl_object, "context", None).__class__.__module__.startswith("velk"):
            fp = velk.client_fingerprint(ssl_object)
            self.ja4s.append(fp.ja4_string() if fp is not None else None)


class Http11Probe(_TlsServer):
    """Also over plain TCP (``tls=False``: an http:// server), and with a
    velk server's TLS (``velk_tls=True``, JA4s in ``ja4s``)."""

    def __init__(self, files, tls=True, velk_tls=False):
        self.ja4s: List[str] = []
        if tls:
            super().__init__(files, ["http/1.1"], velk_server_context(files, ["http/1.1"]) if velk_tls else None)
            return
        self.requests = []
        self._thread = _LoopThread()
        self._server = self._thread.run(asyncio.start_server(self._handle, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"http://localhost:{self.port}"

    _observe = H2Probe._observe

    async def _handle(self, reader, writer):
        if writer.get_extra_info("ssl_object") is not None:
            self._observe(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                headers = [[name, value.strip()] for name, value in
                           (line.split(":", 1) for line in lines[1:] if line)]
                length = int(next((v for n, v in headers if n.lower() == "content-length"), "0"))
                if length:
                    await reader.readexactly(length)
                self.requests.append({"request_line": lines[0], "headers": headers})
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()


def _pattern(size):
    block = hashlib.sha256(b"velk").digest() * 2048  # 64 KiB
    whole, rest = divmod(size, len(block))
    return block, whole, rest


def expected_download(size):
    block, whole, rest = _pattern(size)
    digest = hashlib.sha256()
    for _ in range(whole):
        digest.update(block)
    digest.update(block[:rest])
    return digest.hexdigest()


async def _app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return
    path = scope["path"]
    query = dict(pair.split("=", 1) for pair in scope["query_string"].decode().split("&") if "=" in pair)

    async def answer(status, body, headers=()):
        await send({"type": "http.response.start", "status": status,
                    "headers": [(b"content-length", str(len(body)).encode()), *headers]})
        await send({"type": "http.response.body", "body": body})

    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    if path == "/redirect":
        await answer(302, b"", [(b"location", b"/headers")])
    elif path == "/set-cookies":
        await answer(200, b"set", [(b"set-cookie", b"first=1; Path=/"), (b"set-cookie", b"second=2; Path=/")])
    elif path == "/headers":
        info = {"headers": [[k.decode(), v.decode()] for k, v in scope["headers"]],
                "http_version": scope["http_version"], "client": list(scope["client"])}
        await answer(200, json.dumps(info).encode(), [(b"content-type", b"application/json")])
    elif path == "/gzip":
        await answer(200, gzip.compress(b"gzip " * 1000), [(b"content-encoding", b"gzip")])
    elif path == "/brotli":
        import brotli
        await answer(200, brotli.compress(b"brotli " * 1000), [(b"content-encoding", b"br")])
    elif path == "/download":
        block, whole, rest = _pattern(int(query["size"]))
        size = int(query["size"])
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", str(size).encode())]})
        for _ in range(whole):
            await send({"type": "http.response.body", "body": block, "more_body": True})
        await send({"type": "http.response.body", "body": block[:rest]})
    elif path == "/upload":
        await answer(200, json.dumps({"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}).encode())
    elif path == "/client":
        await answer(200, json.dumps(list(scope["client"])).encode())
    else:
        await answer(404, b"not found")


class Hypercorn:
    def __init__(self, files, alpn=("h2", "http/1.1")):
        from hypercorn.asyncio import serve
        from hypercorn.config import Config
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(128)
        self.port = self._sock.getsockname()[1]
        self.url = f"https://localhost:{self.port}"
        config = Config()
        config.bind = [f"fd://{self._sock.fileno()}"]
        config.certfile = str(files / "leaf.pem")
        config.keyfile = str(files / "plain-key.pem")
        config.alpn_protocols = list(alpn)
        config.accesslog = None
        config.errorlog = None
        config.h2_max_concurrent_streams = 100
        self._thread = _LoopThread()
        self._stop = asyncio.Event()
        self._done = asyncio.run_coroutine_threadsafe(serve(_app, config, shutdown_trigger=self._wait_stop),
                                                      self._thread.loop)

    async def _wait_stop(self):
        self._stop = asyncio.Event()
        await self._stop.wait()

    def close(self):
        self._thread.loop.call_soon_threadsafe(self._stop.set)
        try:
            self._done.result(10)
        except Exception:
            pass
        self._thread.stop()
        try:
            self._sock.close()  # hypercorn may have closed the descriptor itself
        except OSError:
            pass


class Nghttpd:
    def __init__(self, files, docs):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.url = f"https://localhost:{self.port}"
        self._process = subprocess.Popen(
            [shutil.which("nghttpd"), "-a", "127.0.0.1", "-d", str(docs), str(self.port), str(files / "plain-key.pem"),
             str(files / "leaf.pem")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=without_preload())
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("nghttpd did not start")

    def close(self):
        self._process.kill()
        self._process.wait()
