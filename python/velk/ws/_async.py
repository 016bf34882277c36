"""The asyncio client: ``velk.ws.connect_async()``, websockets' asyncio
connection over a velk TLS transport."""
import asyncio
import socket
from types import TracebackType
from typing import Any, Generator, Optional, Sequence, Tuple, Type

from websockets.asyncio.client import ClientConnection
from websockets.uri import parse_uri

from .. import _aio_tls
from . import _tunnel
from ._options import Options


class Connection(ClientConnection):
    """websockets' asyncio connection that also gives up on a server
    which, once the closing handshake has begun (velk's close, or velk
    failing the connection on a bad frame), neither answers nor closes the
    connection: after ``close_timeout`` the transport is aborted, so that
    recv() ends with ConnectionClosedError instead of waiting forever."""

    _give_up: Optional[asyncio.TimerHandle] = None
    tunnel: Any = None  # the proxy tunnel's reader and writer

    def send_data(self) -> None:
        super().send_data()
        if self._give_up is None and self.close_timeout is not None and self.protocol.close_expected():
            self._give_up = self.loop.call_later(self.close_timeout, self._abort)

    def _abort(self) -> None:
        transport = getattr(self, "transport", None)
        if transport is not None:
            transport.abort()

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if self._give_up is not None:
            self._give_up.cancel()
        super().connection_lost(exc)


async def _through_proxy(options: Options, connection: Connection, timeout: Optional[float]) -> None:
    """The tunnel, then TLS to the server over it (TLS in TLS through an
    https proxy), with |connection| as the transport's protocol."""
    uri = options.uri
    proxy = options.proxy
    if callable(proxy):
        reader, writer = await proxy(uri.host, uri.port, timeout)
    else:
        reader, writer = await _tunnel.proxy_module().open_tunnel_async(
            proxy, uri.host, uri.port, timeout, ssl_context=options.ssl_context, headers=options.connect_lines)
    # Kept with the connection: a StreamWriter closes its transport when it
    # is collected.
    connection.tunnel = (reader, writer)
    transport: Any = writer.transport
    try:
        transport.set_protocol(connection)
        if uri.secure:
            # velk's own TLS layer: TLS inside TLS on every Python version.
            transport = await asyncio.wait_for(
                _aio_tls.upgrade(transport, connection, options.ssl_context, uri.host), timeout)
    except BaseException:
        transport.close()
        raise
    connection.connection_made(transport)


async def _open(options: Options, ping_interval: Optional[float], ping_timeout: Optional[float],
                close_timeout: Optional[float], max_queue: Optional[int], timeout: Optional[float]
                ) -> Connection:
    loop = asyncio.get_running_loop()
    uri = options.uri
    connection = Connection(options.protocol(), ping_interval=ping_interval, ping_timeout=ping_timeout,
                                  close_timeout=close_timeout, max_queue=max_queue)
    if options.proxy is not None:
        await _through_proxy(options, connection, timeout)
    else:
        tls = options.ssl_context if uri.secure else None
        await loop.create_connection(lambda: connection, uri.host, uri.port, ssl=tls,
                                     server_hostname=uri.host if tls else None)
    sock = connection.transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        await connection.handshake(None, None)
    except BaseException:
        connection.transport.abort()
        raise
    connection.start_keepalive()
    return connection


class connect_async:
    """Opens a WebSocket as the preset's browser does, on asyncio: await it
    for websockets' asyncio ``ClientConnection`` (close it yourself), or
    use it as ``async with`` (closed on leaving). The arguments are
    ``connect()``'s."""

    def __init__(self, uri: str, preset: str = "chromium", *, origin: Optional[str] = None, cookies: Any = None,
                 headers: Sequence[Tuple[str, str]] = (), subprotocols: Optional[Sequence[str]] = None,
                 compression: bool = True, verify: Any = True, cert: Any = None, proxy: _tunnel.Proxy = None,
                 trust_env: bool = True, open_timeout: Optional[float] = 10, ping_interval: Optional[float] = None,
                 ping_timeout: Optional[float] = 20, close_timeout: Optional[float] = 10,
                 max_size: Optional[int] = 2 ** 20, max_queue: Optional[int] = 16) -> None:
        self._options = Options(parse_uri(uri), preset, origin=origin, cookies=cookies, headers=headers,
                                subprotocols=subprotocols, compression=compression, verify=verify, cert=cert,
                                proxy=proxy, trust_env=trust_env, max_size=max_size)
        self._timeouts = (ping_interval, ping_timeout, close_timeout, max_queue)
        self._open_timeout = open_timeout
        self._connection: Optional[Connection] = None

    async def _connect(self) -> Connection:
        opening = _open(self._options, *self._timeouts, timeout=self._open_timeout)
        try:
            if self._open_timeout is None:
                return await opening
            return await asyncio.wait_for(opening, self._open_timeout)
        except asyncio.TimeoutError:
            raise TimeoutError("timed out while opening the WebSocket") from None

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._connect().__await__()

    async def __aenter__(self) -> Connection:
        if self._connection is not None:
            raise RuntimeError("connect_async() is entered once")
        self._connection = await self._connect()
        return self._connection

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            await connection.close()
