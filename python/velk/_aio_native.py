"""TLS for asyncio in which the velk connection reads and writes the socket
itself, from the loop's reader and writer callbacks: for velk.http's
asyncio connections to an origin, as NativeTlsSocket is for its blocking
ones.

The layered transport (_aio_tls) costs each connection asyncio's socket
transport (made one turn after the ClientHello went, torn down one turn
after close()) and each read three layers of calls; here a read is one
call that receives, decrypts and hands up, and close() closes the socket
at once. What a full socket does not take stays sealed in the connection's
outgoing pipe and goes when the socket is writable again.

Only for a velk context on a loop that watches descriptors (a selector
loop); open_connection falls back to _aio_tls elsewhere."""
import asyncio
import socket
import ssl
from asyncio import selector_events
from typing import Any, Callable, Dict, Optional, Tuple

import _velk

from . import _aio_connect, _aio_tls, _errors
from ._context import SSLContext as VelkContext

# asyncio's own defaults for a transport's write buffer.
_HIGH_WATER = 64 * 1024
_LOW_WATER = 16 * 1024

OnHandshake = Callable[[Optional[str], Callable[[bytes], None]], None]


class _TlsInfo:
    """What get_extra_info("ssl_object") gives: the answers of the stdlib's
    TLS object that the callers ask for."""

    def __init__(self, conn: _velk.Connection, context: ssl.SSLContext) -> None:
        self._conn = conn
        self.context = context

    def selected_alpn_protocol(self) -> Optional[str]:
        alpn: Optional[str] = self._conn.selected_alpn()
        return alpn

    def version(self) -> Optional[str]:
        version: Optional[str] = self._conn.version()
        return version

    def cipher(self) -> Optional[Tuple[str, str, int]]:
        cipher: Optional[Tuple[str, str, int]] = self._conn.cipher()
        return cipher


class NativeTlsTransport(asyncio.Transport):
    """A client TLS connection over a socket the loop watches. |app| gets
    connection_made once the handshake is done, then the plaintext of each
    read in one piece."""

    def __init__(self, loop: asyncio.AbstractEventLoop, context: VelkContext, host: str, app: asyncio.Protocol,
                 handshaken: "asyncio.Future[None]", while_waiting: Optional[Callable[[], None]] = None,
                 on_handshake: Optional[OnHandshake] = None) -> None:
        super().__init__()
        if context._speaks_no_version():
            raise _errors.no_protocols()
        self._conn: _velk.Connection = context._new_connection(_velk.MemoryBio(), _velk.MemoryBio(), False, host,
                                                               None)
        self._loop = loop
        self._context = context
        self._host = host
        self._app: Any = app
        self._handshaken = handshaken
        self._while_waiting = while_waiting
        self._on_handshake = on_handshake
        self._sock: Optional[socket.socket] = None
        self._fd = -1
        self._handshake_done = False
        self._app_connected = False
        self._closing = False
        self._reading = False  # the loop watches the socket for reading
        self._writing = False  # ... and for writing, while bytes are unsent
        self._unsent = 0  # sealed bytes the socket has not taken
        self._app_paused = False  # app.pause_writing was called
        self._high, self._low = _HIGH_WATER, _LOW_WATER
        self._extra: Dict[str, Any] = {}

    # -- the start

    def hello_on(self, sock: socket.socket) -> None:
        """Sends the ClientHello on |sock|, just connected, and runs the
        caller's work while the server answers. Raises what the step
        raises (the caller then closes |sock|)."""
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            # Before the first byte, as asyncio's transports do: the request
            # written right after our Finished must not wait for its ACK.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        outcome = self._call(self._conn._socket_step, sock.fileno())
        if outcome == "closed":
            raise _errors.connection_lost()
        work, self._while_waiting = self._while_waiting, None
        if work is not None:
            work()

    def start(self, sock: socket.socket) -> None:
        """From now on the loop watches |sock|, which this transport owns."""
        self._sock, self._fd = sock, sock.fileno()
        self._extra = {"socket": sock, "sockname": _address_of(sock.getsockname),
                       "peername": _address_of(sock.getpeername)}
        self._resume()
        self._note_unsent(self._conn._socket_unsent())

    def _call(self, method: Any, *args: Any) -> Any:
        try:
            return method(*args)
        except _velk.CoreError as e:
            raise _errors.translate(e, self._host) from None

    # -- the loop's callbacks

    def _readable(self) -> None:
        if self._closing:
            return
        try:
            if not self._handshake_done:
                self._step()
            else:
                self._take()
        except Exception as e:  # the app's, as asyncio's transports report them
            self._loop.call_exception_handler({"message": "Fatal error: protocol.data_received() call failed.",
                                               "exception": e, "transport": self, "protocol": self._app})
            self._fail(e)

    def _step(self) -> None:
        try:
            outcome = self._call(self._conn._socket_step, self._fd)
        except (OSError, ssl.SSLError) as e:
            self._fail(e)
            return
        if outcome == "closed":
            self._fail(_errors.connection_lost())
            return
        self._note_unsent(self._conn._socket_unsent())
        if outcome:
            self._handshake_ended()

    def _handshake_ended(self) -> None:
        self._handshake_done = True
        if not self._handshaken.done():
            self._handshaken.set_result(None)
        self._app_connected = True
        self._app.connection_made(self)
        hook, self._on_handshake = self._on_handshake, None
        if hook is not None and not self._closing:
            hook(self._conn.selected_alpn(), self.write)
        if not self._closing:
            self._take()  # what came with the server's last flight

    def _take(self) -> None:
        """Hands up all the plaintext there is, then the end if it came."""
        conn = self._conn
        while True:
            try:
                data = self._call(conn._socket_take, self._fd)
            except (OSError, ssl.SSLError) as e:
                self._fail(e)
                return
            if data is None:  # the stream ended: the HTTP layer knows whether what came is whole
                self._app.eof_received()
                self.close()
                return
            if data:
                self._app.data_received(data)
            if self._closing:
                return
            if not self._reading:  # the app paused reading: resume_reading goes on
                break
            # A close_notify (or an alert) that came with the plaintext is in
            # the connection already: the socket will not wake us for it.
            if not data or not conn._socket_has_more():
                break
        self._note_unsent(conn._socket_unsent())  # what reading made us owe (a KeyUpdate's answer)

    def _writable(self) -> None:
        if self._fd < 0:
            return
        try:
            unsent = self._conn._socket_flush(self._fd)
        except OSError as e:
            self._fail(e)  # also when a close() waited for these bytes
            return
        self._note_unsent(unsent)

    def _note_unsent(self, unsent: int) -> None:
        self._unsent = unsent
        if unsent and not self._writing:
            self._writing = True
            self._loop.add_writer(self._fd, self._writable)
        elif not unsent and self._writing:
            self._writing = False
            self._loop.remove_writer(self._fd)
        if unsent > self._high and not self._app_paused and self._app_connected and not self._closing:
            self._app_paused = True
            self._app.pause_writing()
        elif unsent <= self._low and self._app_paused:
            self._app_paused = False
            self._app.resume_writing()
        if not unsent and self._closing and self._sock is not None:
            self._close_socket(None)  # a close() waited for the last bytes

    # -- the transport's methods

    def write(self, data: Any) -> None:
        if self._closing or not data:
            return
        try:
            unsent = self._call(self._conn._socket_give, self._fd, bytes(data))
        except (OSError, ssl.SSLError) as e:
            # As in asyncio's TLS: the connection fails, and the stream's
            # reader (not the writer's caller, maybe a loop callback) says why.
            self._fail(e)
            return
        self._note_unsent(unsent)

    def writelines(self, list_of_data: Any) -> None:
        self.write(b"".join(list_of_data))

    def can_write_eof(self) -> bool:
        return False

    def is_closing(self) -> bool:
        return self._closing

    def close(self) -> None:
        """Our close_notify, sent with what is unsent; the socket closes
        once the last byte is out (at once, usually)."""
        if self._closing:
            return
        self._closing = True
        self._pause()
        if self._sock is None:
            return
        unsent = self._unsent
        if self._handshake_done:
            try:
                self._conn.shutdown()
                unsent = self._conn._socket_flush(self._fd)
            except (_velk.CoreError, OSError):
                unsent = 0  # nothing more can go: the socket closes now
        self._note_unsent(unsent)
        if unsent:
            return  # the socket closes when the writer has sent the rest
        self._close_socket(None)

    def abort(self) -> None:
        self._closing = True
        self._close_socket(None, graceful=False)

    def _fail(self, error: BaseException) -> None:
        self._closing = True
        if not self._handshaken.done():
            self._handshaken.set_exception(error)
        self._close_socket(error, graceful=False)

    def _close_socket(self, error: Optional[BaseException], graceful: bool = True) -> None:
        sock, self._sock = self._sock, None
        if sock is None:
            return
        self._pause()
        if self._writing:
            self._writing = False
            self._loop.remove_writer(self._fd)
        self._fd = -1
        if graceful:
            _discard_unread(sock)
        sock.close()
        if self._app_connected:
            self._loop.call_soon(self._connection_lost, error)
        else:
            self._app = None

    def _connection_lost(self, error: Optional[BaseException]) -> None:
        app, self._app = self._app, None
        self._app_connected = False
        if app is not None:
            app.connection_lost(error)

    def pause_reading(self) -> None:
        self._pause()

    def resume_reading(self) -> None:
        if self._closing or self._reading:
            return
        self._resume()
        if self._handshake_done and self._conn._socket_has_more():
            self._loop.call_soon(self._readable)  # what came before the pause

    def _pause(self) -> None:
        if self._reading:
            self._reading = False
            self._loop.remove_reader(self._fd)

    def _resume(self) -> None:
        if not self._reading and self._fd >= 0:
            self._reading = True
            self._loop.add_reader(self._fd, self._readable)

    def is_reading(self) -> bool:
        return self._reading

    def get_write_buffer_size(self) -> int:
        return self._unsent

    def set_write_buffer_limits(self, high: Optional[int] = None, low: Optional[int] = None) -> None:
        if high is None:
            high = _HIGH_WATER if low is None else 4 * low
        if low is None:
            low = high // 4
        if not high >= low >= 0:
            raise ValueError(f"high ({high!r}) must be >= low ({low!r}) must be >= 0")
        self._high, self._low = high, low

    def get_write_buffer_limits(self) -> Tuple[int, int]:
        return self._low, self._high

    def set_protocol(self, protocol: asyncio.BaseProtocol) -> None:
        self._app = protocol

    def get_protocol(self) -> asyncio.BaseProtocol:
        protocol: asyncio.BaseProtocol = self._app
        return protocol

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        if name == "ssl_object":
            return _TlsInfo(self._conn, self._context)
        if name == "sslcontext":
            return self._context
        if name == "cipher":
            return self._conn.cipher()
        if name == "peercert":
            return self._conn.peer_cert_info() if self._context.verify_mode != ssl.CERT_NONE else {}
        return self._extra.get(name, default)


def _discard_unread(sock: socket.socket) -> None:
    """Reads what has come and was not read (a server's session tickets,
    say): a socket closed with unread bytes resets the connection, and the
    peer then loses what it had not read yet of ours (the last bytes sent,
    our close_notify). A few reads at most: a peer still sending gets the
    reset all the same."""
    for _ in range(4):
        try:
            if not sock.recv(1 << 16):
                return
        except OSError:  # nothing more (or the socket failed: it closes all the same)
            return


def _address_of(get: Callable[[], Any]) -> Any:
    try:
        return get()
    except OSError:
        return None


async def open_connection(host: str, port: int, context: ssl.SSLContext, server_hostname: str,
                          limit: int = _aio_tls._STREAM_LIMIT,
                          while_waiting: Optional[Callable[[], None]] = None,
                          on_handshake: Optional[OnHandshake] = None,
                          ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """_aio_tls.open_connection's, natively where it can be (see the module's
    docstring); cancelled or failed, nothing stays open."""
    loop = asyncio.get_running_loop()
    if not isinstance(context, VelkContext) or not isinstance(loop, selector_events.BaseSelectorEventLoop):
        return await _aio_tls.open_connection(host, port, context, server_hostname, limit=limit,
                                              while_waiting=while_waiting, on_handshake=on_handshake)
    reader = asyncio.StreamReader(limit=limit, loop=loop)
    app = asyncio.StreamReaderProtocol(reader, loop=loop)
    handshaken: "asyncio.Future[None]" = loop.create_future()
    tls = NativeTlsTransport(loop, context, server_hostname, app, handshaken, while_waiting, on_handshake)
    sock = await _aio_connect.connect(host, port, tls.hello_on)
    try:
        tls.start(sock)
        await handshaken
    except BaseException:
        tls.abort()
        raise
    return reader, asyncio.StreamWriter(tls, app, reader, loop)
