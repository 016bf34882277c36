"""TLS over a blocking socket for the sync transport. ssl.SSLSocket reads
one TLS record at a time (so that select() sees every byte it has not read);
a connection only this transport reads needs no such care, and one recv()
for many records is cheaper.

``tls_over`` picks the way: a velk context on a real socket gets a velk
connection that does its own socket I/O (``_velk.Connection._socket_*``: a
handshake, a send or a receive-and-decrypt is one call without the GIL);
anything else (the stdlib's context for a proxy, TLS inside a proxy's TLS)
an SSLObject on memory pipes fed by whole socket reads."""
import socket
import ssl
import time
from typing import Any, Callable, Optional, Union

import _velk

from .. import _errors
from .._context import SSLContext as VelkContext


# Socket reads of up to 256 KiB: the records of a download decrypted in
# larger batches (see _sync._READ_SIZE).
_READ_SIZE = 1 << 18

# Work for the caller while the handshake waits on the server: it runs once,
# after the ClientHello is sent, so that it costs no time of its own when
# the server takes longer to answer (its key exchange and signature).
WhileWaiting = Optional[Callable[[], None]]


def _handshake_deadline(sock: Any) -> Optional[float]:
    """The socket's timeout bounds the whole handshake, not each read: a
    server sending its flight a byte at a time cannot stretch it."""
    timeout = sock.gettimeout()
    return None if timeout is None else time.monotonic() + timeout


class _OverSocket:
    """What both TLS streams pass to the stream below them."""

    _sock: Any

    def settimeout(self, timeout: Optional[float]) -> None:
        self._sock.settimeout(timeout)

    def gettimeout(self) -> Optional[float]:
        timeout: Optional[float] = self._sock.gettimeout()
        return timeout

    def close(self) -> None:
        self._sock.close()


class TlsSocket(_OverSocket):
    """The part of ssl.SSLSocket the transport uses: settimeout,
    gettimeout, recv, sendall, selected_alpn_protocol, close."""

    def __init__(self, sock: Any, context: ssl.SSLContext, host: str, while_waiting: WhileWaiting = None) -> None:
        """|sock| is a connected socket, or any stream with its recv,
        sendall, settimeout and close (a TlsSocket to a proxy)."""
        self._sock = sock
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_hostname=host)
        self._eof = False  # the socket's end was passed to the TLS object
        deadline = _handshake_deadline(sock)
        while True:
            try:
                self._tls.do_handshake()
                break
            except ssl.SSLError as e:
                if not isinstance(e, ssl.SSLWantReadError):
                    self._send_alert()
                    raise
                self._send_out()
                if self._eof:
                    # Whatever the TLS object says after the end of the
                    # stream, there is nothing more to wait for.
                    raise _errors.connection_lost() from None
                if while_waiting is not None:
                    while_waiting()
                    while_waiting = None
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout("the TLS handshake timed out") from None
                    sock.settimeout(left)
                self._receive()
        # The client's Finished goes now, not with the first request: the
        # server takes it (and issues its tickets) while the request is made.
        self._send_out()

    def _receive(self) -> None:
        data = self._sock.recv(_READ_SIZE)
        if data:
            self._in.write(data)
        else:
            self._in.write_eof()
            self._eof = True

    def _send_alert(self) -> None:
        """Sends the alert a failed handshake left, as far as the socket
        takes it: the failure is what the caller must see."""
        try:
            self._send_out()
        except OSError:
            pass

    def _send_out(self) -> None:
        data = self._out.read()
        if data:
            self._sock.sendall(data)

    def selected_alpn_protocol(self) -> Optional[str]:
        return self._tls.selected_alpn_protocol()

    def recv(self, size: int) -> bytes:
        """Decrypted bytes, b"" once the server closed (with or without
        close_notify: the HTTP layer knows whether what came is whole); a
        socket timeout loses nothing already read."""
        while True:
            try:
                return self._tls.read(size)
            except ssl.SSLWantReadError:
                if self._eof:
                    return b""  # never wait for more after the end of the stream
                self._send_out()  # the peer may be waiting for it (a Finished)
                self._receive()
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""
            finally:
                self._send_out()  # what reading produced (alerts, key updates)

    def sendall(self, data: bytes) -> None:
        self._tls.write(data)
        self._send_out()


class NativeTlsSocket(_OverSocket):
    """TlsSocket's methods over a velk connection that reads and writes the
    socket itself. ``settimeout`` bounds each later call; the socket's own
    timeout is left as it was (setting it is a system call, and the calls
    here wait in poll() whatever it is)."""

    def __init__(self, sock: socket.socket, context: VelkContext, host: str,
                 while_waiting: WhileWaiting = None) -> None:
        self._sock = sock
        self._host = host
        self._eof = False  # the stream ended: nothing more will be read
        if context._speaks_no_version():
            raise _errors.no_protocols()
        self._conn = context._new_connection(_velk.MemoryBio(), _velk.MemoryBio(), False, host, None)
        self._timeout: Optional[float] = sock.gettimeout()
        deadline = _handshake_deadline(sock)
        outcome = False
        if while_waiting is not None:
            outcome = self._call(self._conn._socket_handshake, self._left(deadline), True)
            if outcome is False:  # the ClientHello is out; the server's answer is not in yet
                while_waiting()
        if outcome is False:
            outcome = self._call(self._conn._socket_handshake, self._left(deadline))
        if outcome is None:
            raise socket.timeout("the TLS handshake timed out")
        if outcome == "closed":
            raise _errors.connection_lost()

    @staticmethod
    def _left(deadline: Optional[float]) -> Optional[float]:
        return None if deadline is None else max(0.0, deadline - time.monotonic())

    def _call(self, method: Any, *args: Any) -> Any:
        try:
            return method(self._sock.fileno(), *args)
        except _velk.CoreError as e:
            raise _errors.translate(e, self._host) from None

    def settimeout(self, timeout: Optional[float]) -> None:
        if timeout is not None and not timeout >= 0:
            raise ValueError("Timeout value out of range")
        self._timeout = timeout

    def gettimeout(self) -> Optional[float]:
        return self._timeout

    def selected_alpn_protocol(self) -> Optional[str]:
        alpn: Optional[str] = self._conn.selected_alpn()
        return alpn

    def recv(self, size: int) -> bytes:
        """As TlsSocket.recv."""
        if self._eof:
            return b""
        try:
            data: Optional[bytes] = self._call(self._conn._socket_recv, size, self._timeout)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            data = b""
        if data is None:
            raise socket.timeout("timed out")
        if not data:
            self._eof = True
        return data

    def sendall(self, data: bytes) -> None:
        if self._call(self._conn._socket_send, bytes(data), self._timeout) is None:
            raise socket.timeout("timed out")

    def close(self) -> None:
        # A thread waiting in a call on this descriptor wakes now (closing
        # alone does not wake it), before the number can be reused.
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


TlsStream = Union[TlsSocket, NativeTlsSocket]


def tls_over(sock: Any, context: ssl.SSLContext, host: str, while_waiting: WhileWaiting = None) -> TlsStream:
    """The TLS stream to |host| over |sock|, its handshake done."""
    if isinstance(context, VelkContext) and type(sock) is socket.socket:
        return NativeTlsSocket(sock, context, host, while_waiting)
    return TlsSocket(sock, context, host, while_waiting)
