"""TLS over a blocking socket for websockets' threading connection, which
reads on a thread of its own (after select() saw the socket readable)
while the application sends from others: a velk SSLObject on memory
pipes, whose calls are made one at a time, and whose sealed records go out
in the order they were made, without the reader ever waiting for a writer
(a reader stuck behind a writer that the peer does not read from, because
the peer is itself writing to us, would never come back)."""
import collections
import socket
import ssl
import threading
from typing import Any, Deque, List, Optional

from .._context import SSLContext

_READ_SIZE = 1 << 16


class TlsPipe:
    """The part of a socket websockets uses (fileno, recv, sendall,
    settimeout, shutdown, close, names) with TLS by a velk SSLObject.
    recv() returns everything decrypted so far, so that no byte waits in
    the memory pipes where select() cannot see it."""

    def __init__(self, sock: socket.socket, context: SSLContext, host: str) -> None:
        self._sock = sock
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_hostname=host)
        self._tls_lock = threading.Lock()  # the SSLObject and its pipes
        self._send_lock = threading.Lock()  # the socket's sending side
        self._sealed: Deque[bytes] = collections.deque()
        self._made = 0  # records batches sealed so far
        self._sent = 0  # and sent
        self._ended = False  # the socket's end was read
        self._notified = False  # the peer's close_notify was read
        self._handshake()

    def _handshake(self) -> None:
        while True:
            try:
                self._tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._seal()
                self._send_upto(self._made, wait=True)
                data = self._sock.recv(_READ_SIZE)
                if data:
                    self._in.write(data)
                else:
                    self._in.write_eof()
        self._send_upto(self._seal(), wait=True)

    def _seal(self) -> int:
        """Queues what the connection has sealed; the number of batches
        made so far. Under the TLS lock (or before any thread runs)."""
        data = self._out.read()
        if data:
            self._sealed.append(data)
            self._made += 1
        return self._made

    def _send_upto(self, upto: int, wait: bool) -> None:
        """Sends the sealed batches in order: a writer (|wait|) waits for
        the socket and sends all that is queued; a reader sends up to its
        own |upto|th batch if the socket is free, else leaves them to the
        writer sending now."""
        if self._sent >= upto:
            return
        if not self._send_lock.acquire(blocking=wait):
            return
        try:
            while self._sealed and (wait or self._sent < upto):
                self._sock.sendall(self._sealed[0])
                self._sealed.popleft()
                self._sent += 1
        finally:
            self._send_lock.release()

    def fileno(self) -> int:
        return self._sock.fileno()

    def recv(self, size: int) -> bytes:
        """What has been decrypted (b"" at the end); blocks for the socket
        only while nothing is."""
        parts: List[bytes] = []
        while True:
            if self._notified:
                return b"".join(parts)
            ended = False
            with self._tls_lock:
                try:
                    data = self._tls.read(_READ_SIZE)
                    ended = not data  # close_notify, reported as b"" or as SSLZeroReturnError
                except ssl.SSLWantReadError:
                    data = b""
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    data, ended = b"", True
                if ended:
                    self._answer_close_notify()
                upto = self._seal()
            self._send_upto(upto, wait=False)
            if data:
                parts.append(data)
                continue
            # After the socket's end, a connection still wanting bytes has
            # ended without close_notify (not every SSLObject reports an
            # ended pipe itself).
            if ended or parts or self._ended:
                return b"".join(parts)
            raw = self._sock.recv(_READ_SIZE)
            with self._tls_lock:
                if raw:
                    self._in.write(raw)
                else:
                    self._in.write_eof()
                    self._ended = True

    def _answer_close_notify(self) -> None:
        """Answers the peer's close_notify with ours (under the TLS lock).
        A server that waits for it before closing the connection (asyncio's
        does) would otherwise keep the socket quiet, and websockets, which
        learns the end from a read after select(), would wait out its close
        timeout when the close_notify came with the last frames."""
        if self._notified:
            return
        self._notified = True
        try:
            self._tls.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass  # the connection had already ended

    def sendall(self, data: Any) -> None:
        with self._tls_lock:
            self._tls.write(data)
            upto = self._seal()
        self._send_upto(upto, wait=True)

    def selected_alpn_protocol(self) -> Optional[str]:
        return self._tls.selected_alpn_protocol()

    @property
    def ssl_object(self) -> ssl.SSLObject:
        return self._tls

    def close(self) -> None:
        """Closes the socket, waking a recv() blocked on it first: after a
        record that decrypts to nothing (a session ticket, a key update),
        recv() waits for the socket although select() had seen it readable,
        and websockets, which ends its reading thread by closing the socket,
        would wait for that thread forever."""
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # not connected (any more)
        self._sock.close()

    def __getattr__(self, name: str) -> Any:
        # settimeout, shutdown, close, getsockname, getpeername, family...
        return getattr(self._sock, name)
