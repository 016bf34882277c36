"""TLS over an asyncio transport for velk.http's asyncio transport and
velk.ws: a velk (or any ssl) SSLObject on memory pipes between the TCP
transport and the protocol above, giving an asyncio.StreamReader and
StreamWriter as asyncio.open_connection(ssl=...) does, or a transport as
loop.start_tls does.

asyncio's own TLS layer runs a state machine with buffers and flow control
of its own around every socket read and write; the transport only needs
each socket read fed to the TLS object whole, the plaintext handed up in one
piece, and what the TLS object writes sent at once, as the blocking
transport's TlsSocket does. It also starts TLS inside TLS (a target through
an https proxy) on every Python version."""
import asyncio
import socket
import ssl
from typing import Any, Callable, List, Optional, Tuple

from . import _aio_connect, _errors

_READ_SIZE = 1 << 18
# The stream pauses the socket past twice this much unread: above one
# socket read's plaintext, so that a reader keeping up never makes it pause
# and resume the socket (two system calls and a turn of the loop each).
_STREAM_LIMIT = _READ_SIZE


class _TlsProtocol(asyncio.Protocol):
    """Below: the TCP transport (or another TLS layer). Above: |app| (a
    StreamReaderProtocol, or velk.ws's connection), given _AppTransport
    once the handshake is done."""

    def __init__(self, context: ssl.SSLContext, server_hostname: str, app: asyncio.BaseProtocol,
                 handshaken: "asyncio.Future[None]", app_connected: bool, announce: bool = True,
                 while_waiting: Optional[Callable[[], None]] = None,
                 on_handshake: Optional[Callable[[Optional[str], Callable[[bytes], None]], None]] = None) -> None:
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self._in, self._out, server_hostname=server_hostname)
        # A velk connection takes the socket's bytes straight into its own
        # pipe, gives what it seals from its own, and all its plaintext in
        # one call (see _engine): no MemoryBIO between, no exception while
        # the handshake waits.
        engine: Any = getattr(self.tls, "_sslobj", None)
        self._velk = engine if hasattr(engine, "use_own_pipes") else None
        if self._velk is not None:
            self._velk.use_own_pipes()
        self.app: Any = app
        self.app_transport: Any = _AppTransport(self)
        self.transport: Any = None
        self._handshaken = handshaken
        # app.connection_made was called (start_tls on a stream: earlier),
        # or is, at the handshake's end: by this layer when it |announce|s,
        # else by the caller (as after loop.start_tls).
        self._app_connected = app_connected
        self._announce = announce
        self._error: Optional[BaseException] = None  # what the app's connection_lost is told
        self.closing = False
        # The caller's work while the server answers the ClientHello, and
        # its first write once the handshake is done (given the ALPN
        # protocol chosen and the write), before its task hears of it.
        self._while_waiting = while_waiting
        self._on_handshake = on_handshake
        self._unsent: Optional[bytes] = None  # what hello_on left for the transport

    # -- below

    def hello_on(self, sock: socket.socket) -> None:
        """Starts the handshake on |sock|, just connected, before a
        transport is made of it: the ClientHello goes now, and the caller's
        work runs while the server answers. Raises what the first step
        raises (the connection is then given up)."""
        self._step()
        data = self._output()
        try:
            sent = sock.send(data) if data else 0
        except (BlockingIOError, InterruptedError):
            sent = 0
        self._unsent = data[sent:]  # for the transport, once made
        work, self._while_waiting = self._while_waiting, None
        if work is not None:
            work()

    def connection_made(self, transport: Any) -> None:
        self.transport = transport
        unsent, self._unsent = self._unsent, None
        if unsent is not None:  # hello_on started the handshake
            if unsent:
                transport.write(unsent)
            return
        self._handshake()
        work, self._while_waiting = self._while_waiting, None
        if work is not None and not self._handshaken.done():
            work()  # the ClientHello is on its way

    def data_received(self, data: bytes) -> None:
        if self.closing:
            return
        if self._velk is not None:
            self._velk.feed(data)
        else:
            self._in.write(data)
        if not self._handshaken.done():
            self._handshake()
            if not self._handshaken.done() or self.closing:
                return
        self._read()

    def eof_received(self) -> bool:
        if self._velk is not None:
            self._velk.feed_eof()
        else:
            self._in.write_eof()
        if not self._handshaken.done():
            # Whatever the TLS object says after the end of the stream,
            # there is nothing more to wait for.
            self._fail(_errors.connection_lost())
            return False
        self._read()
        if not self.closing:
            self.app.eof_received()
        return False

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self.closing = True
        if not self._handshaken.done():
            self._handshaken.set_exception(exc or ConnectionResetError("the connection was closed"))
        if self._app_connected:
            self._app_connected = False
            self.app.connection_lost(self._error or exc)
        # The stream above and its transport hold this layer: let go of
        # both, so that the cycles end with the connection.
        self.app = self.app_transport = None

    def pause_writing(self) -> None:
        self.app.pause_writing()

    def resume_writing(self) -> None:
        self.app.resume_writing()

    # -- the TLS object

    def _step(self) -> bool:
        """One step of the handshake: True once it is done."""
        try:
            if self._velk is not None:
                return bool(self._velk.handshake_step())
            self.tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False

    def _output(self) -> bytes:
        data: bytes = self._velk.output() if self._velk is not None else self._out.read()
        return data

    def _handshake(self) -> None:
        try:
            done = self._step()
        except Exception as e:  # a refused certificate, an alert, a broken handshake
            self._flush()  # the alert that says why
            self._fail(e)
            return
        if not done:
            self._flush()
            return
        # The client's Finished goes now, not with the first write: the
        # server takes it (and issues its tickets) while the app writes.
        self._flush()
        self._handshaken.set_result(None)
        if not self._app_connected:
            self._app_connected = True
            if self._announce:
                self.app.connection_made(self.app_transport)
        hook, self._on_handshake = self._on_handshake, None
        if hook is not None and not self.closing:
            hook(self.tls.selected_alpn_protocol(), self.write)

    def _read(self) -> None:
        """Decrypts all that came, hands it up in one piece."""
        chunks: List[bytes] = []
        ended = False
        error: Optional[BaseException] = None
        try:
            if self._velk is not None:
                # Until it has nothing: a close_notify (or an alert) that came
                # with the plaintext is in the connection already, and the
                # socket will not tell us of it again.
                while True:
                    chunk = self._velk.read_available()
                    if not chunk:
                        break
                    chunks.append(chunk)
            else:
                while True:
                    chunk = self.tls.read(_READ_SIZE)
                    if not chunk:
                        ended = True
                        break
                    chunks.append(chunk)
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            ended = True  # close_notify, or the stream's end: the HTTP layer knows if what came is whole
        except Exception as e:
            error = e
        self._flush()  # what reading produced (alerts, key updates)
        if chunks and chunks[0]:
            self.app.data_received(chunks[0] if len(chunks) == 1 else b"".join(chunks))
        if error is not None:
            self._fail(error)
        elif ended and not self.closing:
            self.app.eof_received()
            self.close()

    def _flush(self) -> None:
        data = self._output()
        if data and not self.transport.is_closing():
            self.transport.write(data)

    def _fail(self, error: BaseException) -> None:
        if self.closing:
            return
        self.closing = True
        self._error = error
        if not self._handshaken.done():
            self._handshaken.set_exception(error)
        self.transport.abort()

    # -- above

    def write(self, data: bytes) -> None:
        if self.closing or not data:
            return
        try:
            self.tls.write(data)
        except Exception as e:
            # As in asyncio's TLS: the connection fails, and the stream's
            # reader (not the writer's caller, maybe a loop callback) says why.
            self._fail(e)
            return
        self._flush()

    def close(self) -> None:
        if self.closing:
            return
        self.closing = True
        if self._handshaken.done() and not self._handshaken.cancelled() and self._handshaken.exception() is None:
            try:
                self.tls.unwrap()  # our close_notify; the peer's is not waited for
            except (ssl.SSLError, OSError, ValueError):
                pass
            self._flush()
        self.transport.close()

    def abort(self) -> None:
        self.closing = True
        self.transport.abort()


class _AppTransport(asyncio.Transport):
    """What the stream above writes to: plaintext in, records out below."""

    def __init__(self, protocol: _TlsProtocol) -> None:
        super().__init__()
        self._protocol = protocol

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        tls = self._protocol.tls
        if name == "ssl_object":
            return tls
        if name == "sslcontext":
            return tls.context
        if name == "peercert":
            return tls.getpeercert()
        if name == "cipher":
            return tls.cipher()
        if name == "compression":
            return tls.compression()
        return self._protocol.transport.get_extra_info(name, default)

    def write(self, data: Any) -> None:
        self._protocol.write(bytes(data))

    def writelines(self, list_of_data: Any) -> None:
        self._protocol.write(b"".join(list_of_data))

    def can_write_eof(self) -> bool:
        return False

    def is_closing(self) -> bool:
        return self._protocol.closing

    def close(self) -> None:
        self._protocol.close()

    def abort(self) -> None:
        self._protocol.abort()

    def pause_reading(self) -> None:
        self._protocol.transport.pause_reading()

    def resume_reading(self) -> None:
        self._protocol.transport.resume_reading()

    def is_reading(self) -> bool:
        return bool(self._protocol.transport.is_reading())

    def get_write_buffer_size(self) -> int:
        return int(self._protocol.transport.get_write_buffer_size())

    def set_write_buffer_limits(self, high: Optional[int] = None, low: Optional[int] = None) -> None:
        self._protocol.transport.set_write_buffer_limits(high, low)

    def get_write_buffer_limits(self) -> Tuple[int, int]:
        limits: Tuple[int, int] = self._protocol.transport.get_write_buffer_limits()
        return limits

    def set_protocol(self, protocol: asyncio.BaseProtocol) -> None:
        self._protocol.app = protocol

    def get_protocol(self) -> asyncio.BaseProtocol:
        protocol: asyncio.BaseProtocol = self._protocol.app
        return protocol


async def open_connection(host: str, port: int, context: ssl.SSLContext, server_hostname: str,
                          limit: int = _STREAM_LIMIT,
                          while_waiting: Optional[Callable[[], None]] = None,
                          on_handshake: Optional[Callable[[Optional[str], Callable[[bytes], None]], None]] = None,
                          ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """asyncio.open_connection(host, port, ssl=context, server_hostname=...)
    over this layer; cancelled or failed, nothing stays open.
    |while_waiting| runs once the ClientHello is sent,
    |on_handshake| (given the ALPN protocol and a write) once the handshake
    is done, before this returns; neither may raise."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=limit, loop=loop)
    app = asyncio.StreamReaderProtocol(reader, loop=loop)
    handshaken: "asyncio.Future[None]" = loop.create_future()
    tls = _TlsProtocol(context, server_hostname, app, handshaken, app_connected=False,
                       while_waiting=while_waiting, on_handshake=on_handshake)
    above = tls.app_transport  # the layer lets go of it once the connection is lost
    sock = await _aio_connect.connect(host, port, tls.hello_on)
    try:
        transport, _ = await loop.create_connection(lambda: tls, sock=sock)
    except BaseException:
        sock.close()
        raise
    await _handshake_done(handshaken, transport)
    return reader, asyncio.StreamWriter(above, app, reader, loop)


async def start_tls(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, context: ssl.SSLContext,
                    server_hostname: str) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """TLS on an open stream (a tunnel, maybe itself inside TLS), in place:
    the same reader and writer carry the plaintext afterwards, as with
    StreamWriter.start_tls (3.11). What the reader holds unread goes to the
    TLS object first."""
    app: Any = writer.transport.get_protocol()
    buffered = getattr(reader, "_buffer", None)
    unread = bytes(buffered) if buffered else b""
    if buffered:
        buffered.clear()
    above = await _start(writer.transport, app, context, server_hostname, app_connected=True, unread=unread)
    # The stream's own objects point at the TLS layer from now on (what
    # StreamWriter.start_tls does from 3.11 on; a second writer would close
    # the stream when collected).
    writer._transport = reader._transport = app._transport = above  # type: ignore[attr-defined]
    app._over_ssl = True
    return reader, writer


async def upgrade(transport: asyncio.BaseTransport, protocol: asyncio.BaseProtocol, context: ssl.SSLContext,
                  server_hostname: str) -> asyncio.Transport:
    """loop.start_tls(transport, protocol, ...) over any transport, TLS
    included: the TLS transport once the handshake is done, for the caller
    to give to protocol.connection_made."""
    return await _start(transport, protocol, context, server_hostname, app_connected=False, announce=False)


async def _start(below: Any, app: asyncio.BaseProtocol, context: ssl.SSLContext, server_hostname: str,
                 app_connected: bool, announce: bool = True, unread: bytes = b"") -> asyncio.Transport:
    handshaken: "asyncio.Future[None]" = asyncio.get_running_loop().create_future()
    tls = _TlsProtocol(context, server_hostname, app, handshaken, app_connected=app_connected, announce=announce)
    above: asyncio.Transport = tls.app_transport
    below.set_protocol(tls)
    tls.connection_made(below)
    if unread:
        tls.data_received(unread)
    await _handshake_done(handshaken, below)
    return above


async def _handshake_done(handshaken: "asyncio.Future[None]", transport: Any) -> None:
    try:
        await handshaken
    except BaseException:
        transport.abort()
        raise
