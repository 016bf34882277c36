"""The blocking client: ``velk.ws.connect()``, websockets' threading
connection over a velk TLS socket."""
import socket
import threading
import time
from typing import Any, Optional, Sequence, Tuple

from websockets.sync.client import ClientConnection
from websockets.uri import parse_uri

from . import _tunnel
from ._options import Options
from ._pipe import TlsPipe


class Connection(ClientConnection):
    """websockets' blocking connection that also gives up on a server
    which, once the closing handshake has begun (velk's close, or velk
    failing the connection on a bad frame), neither answers nor closes the
    connection: after ``close_timeout`` the socket is closed, so that
    recv() ends with ConnectionClosedError instead of waiting forever."""

    _give_up: Optional[threading.Timer] = None

    def send_data(self) -> None:
        super().send_data()
        if self._give_up is None and self.close_timeout is not None and self.protocol.close_expected():
            self._give_up = threading.Timer(self.close_timeout, self.close_socket)
            self._give_up.daemon = True
            self._give_up.start()

    def close_socket(self) -> None:
        if self._give_up is not None:
            self._give_up.cancel()
        super().close_socket()


class _Deadline:
    def __init__(self, timeout: Optional[float]) -> None:
        self._end = None if timeout is None else time.monotonic() + timeout

    def left(self) -> Optional[float]:
        if self._end is None:
            return None
        left = self._end - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out while opening the WebSocket")
        return left


def _open_stream(options: Options, host: str, port: int, deadline: _Deadline) -> socket.socket:
    proxy = options.proxy
    if proxy is None:
        try:
            return socket.create_connection((host, port), timeout=deadline.left())
        except socket.timeout:
            raise TimeoutError(f"timed out while connecting to {host}:{port}") from None
    if callable(proxy):
        stream = proxy(host, port, deadline.left())
    else:
        stream = _tunnel.proxy_module().open_tunnel(proxy, host, port, deadline.left(),
                                                     ssl_context=options.ssl_context, headers=options.connect_lines)
    if not isinstance(stream, socket.socket):
        close = getattr(stream, "close", None)
        if close is not None:
            close()
        raise NotImplementedError("the blocking connect() runs over a tunnel that is a socket.socket (http:// "
                                  "and socks proxies, or an opener returning one); through an https:// proxy "
                                  "use connect_async()")
    return stream


def connect(uri: str, preset: str = "chromium", *, origin: Optional[str] = None, cookies: Any = None,
            headers: Sequence[Tuple[str, str]] = (), subprotocols: Optional[Sequence[str]] = None,
            compression: bool = True, verify: Any = True, cert: Any = None, proxy: _tunnel.Proxy = None,
            trust_env: bool = True, open_timeout: Optional[float] = 10, ping_interval: Optional[float] = None,
            ping_timeout: Optional[float] = 20, close_timeout: Optional[float] = 10,
            max_size: Optional[int] = 2 ** 20, max_queue: Optional[int] = 16) -> Connection:
    """Opens a WebSocket as the preset's browser does and returns websockets'
    blocking ``ClientConnection`` (``send``, ``recv``, ``ping``, ``close``,
    iteration; a context manager). See ``velk.ws`` for the arguments."""
    ws_uri = parse_uri(uri)
    options = Options(ws_uri, preset, origin=origin, cookies=cookies, headers=headers, subprotocols=subprotocols,
                      compression=compression, verify=verify, cert=cert, proxy=proxy, trust_env=trust_env,
                      max_size=max_size)
    deadline = _Deadline(open_timeout)
    sock: Any = _open_stream(options, ws_uri.host, ws_uri.port, deadline)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ws_uri.secure:
            sock.settimeout(deadline.left())
            sock = TlsPipe(sock, options.ssl_context, ws_uri.host)
        sock.settimeout(None)
        connection = Connection(sock, options.protocol(), ping_interval=ping_interval,
                                      ping_timeout=ping_timeout, close_timeout=close_timeout, max_queue=max_queue)
    except socket.timeout:
        sock.close()
        raise TimeoutError("timed out during the TLS handshake") from None
    except BaseException:
        sock.close()
        raise
    # Used with or without ``with``, as velk documents it.
    connection.pending_legacy_warning = False
    try:
        connection.handshake(None, None, deadline.left())
    except BaseException:
        connection.close_socket()
        connection.recv_events_thread.join()
        raise
    connection.start_keepalive()
    return connection
