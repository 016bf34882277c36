"""Misbehaving HTTPS servers for the velk.http tests, on 127.0.0.1 (port 0),
one thread per connection. ``HostileServer(files, alpn, behave)`` does the
TLS handshake itself (the stdlib's ssl on memory pipes over a raw socket),
so that a behaviour can write TLS records whole, cut one in the middle, or
drop the TCP connection without close_notify; ``behave(peer)`` gets a
``Peer`` once the handshake is done. ``alpn=None`` and ``raw=True``
skips TLS: the behaviour gets the bare socket (a server that closes
during the handshake).

Behaviours here: HTTP/1.1 answers written by hand (close-delimited
bodies, cut chunked bodies, records cut in half), and HTTP/2 servers built
on the h2 package that flood PINGs without reading, open their windows for
an upload and stop reading, send a malformed :status, or send compressed
bombs."""
import socket
import ssl
import threading
import time
from typing import Callable, List, Optional

import h2.config
import h2.connection
import h2.events
import h2.settings


class Peer:
    """One accepted connection after the TLS handshake: plaintext in and
    out through the server's TLS object."""

    def __init__(self, sock: socket.socket, tls: Optional[ssl.SSLObject], incoming: ssl.MemoryBIO,
                 outgoing: ssl.MemoryBIO) -> None:
        self.sock, self.tls, self._in, self._out = sock, tls, incoming, outgoing

    def alpn(self) -> Optional[str]:
        return self.tls.selected_alpn_protocol() if self.tls else None

    def read(self, size: int = 65536) -> bytes:
        """Plaintext; b"" once the client is gone."""
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                if not data:
                    return b""
                self._in.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def read_until(self, marker: bytes) -> bytes:
        data = b""
        while marker not in data:
            chunk = self.read()
            if not chunk:
                break
            data += chunk
        return data

    def records(self, data: bytes) -> bytes:
        """|data| sealed into TLS records, not yet sent."""
        self.tls.write(data)
        return self._out.read()

    def send(self, data: bytes) -> None:
        self.sock.sendall(self.records(data))

    def drop(self) -> None:
        """Closes the TCP connection without close_notify."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class HostileServer:
    def __init__(self, files, alpn: Optional[List[str]], behave: Callable[[Peer], None], raw: bool = False,
                 small_buffers: bool = False) -> None:
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(files / "chain.pem")
        if alpn:
            self._ctx.set_alpn_protocols(alpn)
        self._behave, self._raw = behave, raw
        self._listener = socket.socket()
        if small_buffers:  # what the client writes fills the buffers between us soon
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self.port = self._listener.getsockname()[1]
        self.url = f"https://localhost:{self.port}"
        self._socks: List[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            self._socks.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock: socket.socket) -> None:
        try:
            if self._behave is slow_handshake:
                self._trickle_handshake(sock)
                return
            if self._raw:
                self._behave(Peer(sock, None, ssl.MemoryBIO(), ssl.MemoryBIO()))
                return
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = self._ctx.wrap_bio(incoming, outgoing, server_side=True)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    sock.sendall(outgoing.read())
                    data = sock.recv(65536)
                    if not data:
                        return
                    incoming.write(data)
            sock.sendall(outgoing.read())
            self._behave(Peer(sock, tls, incoming, outgoing))
        except (OSError, ssl.SSLError):
            pass
        finally:
            sock.close()

    def _trickle_handshake(self, sock: socket.socket) -> None:
        """Sends its handshake flight a byte every 0.2 s."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self._ctx.wrap_bio(incoming, outgoing, server_side=True)
        incoming.write(sock.recv(65536))
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        for byte in outgoing.read():
            sock.sendall(bytes([byte]))
            time.sleep(0.2)

    def close(self) -> None:
        self._listener.close()
        for sock in self._socks:
            try:
                sock.close()
            except OSError:
                pass


# -- HTTP/1.1 behaviours


def http11(answer: bytes, cut_record: bool = False, then: str = "drop", damaged: bool = False
           ) -> Callable[[Peer], None]:
    """Reads a request head, writes |answer| (the last record cut in half
    when |cut_record|; with a byte of its ciphertext flipped when
    |damaged|), then drops the connection (or with then="hold", holds it
    open for 30 s)."""
    def behave(peer: Peer) -> None:
        peer.read_until(b"\r\n\r\n")
        records = bytearray(peer.records(answer))
        if damaged:
            records[-20] ^= 0x40
        peer.sock.sendall(records[:len(records) - 10] if cut_record else records)
        if then == "hold":
            time.sleep(30)
        peer.drop()
    return behave


def close_at_once(peer: Peer) -> None:
    """Reads the ClientHello and closes: the handshake never ends."""
    peer.sock.recv(65536)
    peer.drop()


def answer_in_plaintext(peer: Peer) -> None:
    """Answers the ClientHello as an HTTP/1.1 server would (TLS was
    expected) and keeps the connection open."""
    peer.sock.recv(65536)
    peer.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    peer.sock.recv(65536)  # until the client leaves
    peer.drop()


# -- HTTP/2 behaviours


def _h2_server(peer: Peer, settings=None) -> h2.connection.H2Connection:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=False, header_encoding=None, validate_outbound_headers=False))
    conn.local_settings = h2.settings.Settings(client=False, initial_values=settings)
    conn.initiate_connection()
    peer.send(conn.data_to_send())
    return conn


def _first_request(peer: Peer, conn: h2.connection.H2Connection) -> Optional[int]:
    while True:
        data = peer.read()
        if not data:
            return None
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                peer.send(conn.data_to_send())
                return event.stream_id
        peer.send(conn.data_to_send())


def h2_answer(headers, body: bytes = b"", cut: bool = False) -> Callable[[Peer], None]:
    """Answers the first request with |headers| and |body| (the h2 package
    not checking them), then holds the connection; ``cut``: drops the
    connection half way through the body."""
    def behave(peer: Peer) -> None:
        conn = _h2_server(peer)
        stream = _first_request(peer, conn)
        if stream is None:
            return
        conn.send_headers(stream, headers, end_stream=not body and not cut)
        if body:
            window = conn.local_flow_control_window(stream)
            conn.send_data(stream, body[:window // 2] if cut else body[:window], end_stream=not cut)
        peer.send(conn.data_to_send())
        if cut:
            peer.drop()
            return
        time.sleep(30)
    return behave


def ping_flood(peer: Peer) -> None:
    """Sends PINGs without end and never reads: the client's PING ACKs fill
    the socket buffers between us."""
    _h2_server(peer)
    pings = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00velkping" * 512
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        peer.send(pings)


def stop_reading_upload(peer: Peer) -> None:
    """Opens every window for an upload, takes the request's first bytes,
    then never reads again."""
    conn = _h2_server(peer, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: (1 << 31) - 1})
    conn.increment_flow_control_window((1 << 31) - 1 - 65535)
    peer.send(conn.data_to_send())
    _first_request(peer, conn)
    time.sleep(30)


def continuation_flood(peer: Peer) -> None:
    """Answers with a HEADERS frame that never ends: CONTINUATION frames
    without END_HEADERS, as fast as the client takes them."""
    conn = _h2_server(peer)
    stream = _first_request(peer, conn)
    if stream is None:
        return
    block = b"\x00" * 16384
    peer.send(len(block).to_bytes(3, "big") + b"\x01\x00" + stream.to_bytes(4, "big") + block)
    frame = len(block).to_bytes(3, "big") + b"\x09\x00" + stream.to_bytes(4, "big") + block
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        peer.send(frame * 8)


def informational_flood(peer: Peer) -> None:
    """Answers 100 Continue without end."""
    peer.read_until(b"\r\n\r\n")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        peer.send(b"HTTP/1.1 100 Continue\r\n\r\n" * 64)


def endless_head(peer: Peer) -> None:
    """A status line, then one header line that never ends."""
    peer.read_until(b"\r\n\r\n")
    peer.send(b"HTTP/1.1 200 OK\r\nx-endless: ")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        peer.send(b"a" * 65536)


class EofRaisingContext:
    """Makes a velk.SSLContext's SSLObjects raise SSLEOFError once the end
    of the stream was written to their incoming pipe and more is wanted
    (what the stdlib does), rather than SSLWantReadError: the transports
    must stop either way."""

    @staticmethod
    def make(cafile):
        import velk

        class Context(velk.SSLContext):
            def wrap_bio(self, incoming, outgoing, *args, **kwargs):
                return _EofRaising(super().wrap_bio(incoming, outgoing, *args, **kwargs), incoming)

        ctx = Context(fingerprint="chromium")
        ctx.load_verify_locations(cafile)
        return ctx


class _EofRaising:
    def __init__(self, obj, incoming):
        self._obj, self._incoming = obj, incoming

    def __getattr__(self, name):
        return getattr(self._obj, name)

    def _call(self, op, *args):
        try:
            return op(*args)
        except ssl.SSLWantReadError:
            if self._incoming.eof:
                raise ssl.SSLEOFError(ssl.SSL_ERROR_EOF, "EOF occurred in violation of protocol") from None
            raise

    def do_handshake(self):
        return self._call(self._obj.do_handshake)

    def read(self, *args):
        return self._call(self._obj.read, *args)


def slow_handshake(peer: Peer) -> None:
    """Marks a server that sends its TLS handshake a byte at a time (done by
    HostileServer itself)."""
