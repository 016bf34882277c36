"""A local HTTPS server for the consumer tests: asyncio on its own thread,
HTTP/1.1 or HTTP/2 (by ALPN) through any ssl.SSLContext, velk's or the
stdlib's. For a velk server context it records the JA4 of each client's
ClientHello as velk observed it."""
import asyncio
import socket
import ssl
import subprocess
import threading
from typing import List, Optional

import h2.config
import h2.connection
import h2.events

import velk

BODY = b"hello from the test server"


class HttpsServer:
    def __init__(self, context: ssl.SSLContext, close_notify: bool = True):
        self.context = context
        self.close_notify = close_notify
        self.ja4: List[Optional[str]] = []
        self.alpn: List[Optional[str]] = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._handle, "127.0.0.1", 0, ssl=context), self._loop).result(10)
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"https://localhost:{self.port}/"

    def close(self):
        async def stop():
            self._server.close()
            await self._server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    async def _handle(self, reader, writer):
        ssl_object = writer.get_extra_info("ssl_object")
        if isinstance(self.context, velk.SSLContext):
            fp = velk.client_fingerprint(ssl_object)
            self.ja4.append(fp.ja4_string() if fp else None)
        alpn = ssl_object.selected_alpn_protocol()
        self.alpn.append(alpn)
        try:
            if alpn == "h2":
                await self._serve_h2(reader, writer)
            else:
                await self._serve_http1(reader, writer)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            if self.close_notify:
                writer.close()
            else:
                writer.transport.abort()  # TCP close without close_notify

    async def _serve_http1(self, reader, writer):
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if length:
                await reader.readexactly(length)
            if not self.close_notify:
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\npartial")
                await writer.drain()
                return
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: %d\r\n\r\n%s"
                         % (len(BODY), BODY))
            await writer.drain()
            if b"connection: close" in head.lower():
                return

    async def _serve_h2(self, reader, writer):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        writer.write(conn.data_to_send())
        while True:
            data = await reader.read(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.StreamEnded):
                    conn.send_headers(event.stream_id, [(":status", "200"), ("content-length", str(len(BODY)))])
                    conn.send_data(event.stream_id, BODY, end_stream=True)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    writer.write(conn.data_to_send())
                    return
            writer.write(conn.data_to_send())
            await writer.drain()


def openssl_server(files, *options):
    """openssl s_server on a free port with our certificate; (process, port)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", str(port), "-cert",
                               str(files / "chain.pem"), *options],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            threading.Event().wait(0.05)
    server.kill()
    raise AssertionError("openssl s_server did not start")
