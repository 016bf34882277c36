"""TLS over a blocking socket for the sync transport: a velk SSLObject on
memory pipes, fed by whole socket reads. ssl.SSLSocket reads one TLS record
at a time (so that select() sees every byte it has not read); a connection
only this transport reads needs no such care, and one recv() for many
records is cheaper."""
import socket
import ssl
import time
from typing import Any, Optional

from .. import _errors


# Socket reads of up to 256 KiB: the records of a download decrypted in
# larger batches (see _sync._READ_SIZE).
_READ_SIZE = 1 << 18


class TlsSocket:
    """The part of ssl.SSLSocket the transport uses: settimeout,
    gettimeout, recv, sendall, selected_alpn_protocol, close."""

    def __init__(self, sock: Any, context: ssl.SSLContext, host: str) -> None:
        """|sock| is a connected socket, or any stream with its recv,
        sendall, settimeout and close (a TlsSocket to a proxy)."""
        self._sock = sock
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_hostname=host)
        self._eof = False  # the socket's end was passed to the TLS object
        # The socket's timeout bounds the whole handshake, not each read: a
        # server sending its flight a byte at a time cannot stretch it.
        timeout = sock.gettimeout()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                self._tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._send_out()
                if self._eof:
                    # Whatever the TLS object says after the end of the
                    # stream, there is nothing more to wait for.
                    raise _errors.connection_lost() from None
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout("the TLS handshake timed out") from None
                    sock.settimeout(left)
                self._receive()
        # What the handshake leaves to send (the client's Finished) goes
        # with the first write, or before the first read: one segment for
        # the Finished and the first request instead of two.

    def _receive(self) -> None:
        data = self._sock.recv(_READ_SIZE)
        if data:
            self._in.write(data)
        else:
            self._in.write_eof()
            self._eof = True

    def _send_out(self) -> None:
        data = self._out.read()
        if data:
            self._sock.sendall(data)

    def settimeout(self, timeout: Optional[float]) -> None:
        self._sock.settimeout(timeout)

    def gettimeout(self) -> Optional[float]:
        timeout: Optional[float] = self._sock.gettimeout()
        return timeout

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

    def close(self) -> None:
        self._sock.close()
