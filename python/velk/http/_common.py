"""What the sync and async transports share: the TLS context of a preset,
requests turned into the browser's header lists, timeouts, and errors in
httpx's terms."""
import socket
import ssl
from typing import Any, Dict, List, Optional, Tuple, Type

import httpx

from .._context import SSLContext
from ._profile import KINDS, Header, Profile
from ._session import Stream

Origin = Tuple[str, str, int]
KIND_EXTENSION = "velk_kind"
BROWSER_CONNECTIONS_PER_ORIGIN = 6  # what browsers open for HTTP/1.1


def ssl_context_for(preset: str, verify: Any, cert: Any) -> SSLContext:
    """A client context with the preset's ClientHello; |verify| as httpx
    takes it (True, False, a CA bundle's path, or a velk.SSLContext)."""
    if isinstance(verify, ssl.SSLContext):
        if not isinstance(verify, SSLContext):
            raise TypeError("verify= takes a velk.SSLContext (the stdlib's would not shape the ClientHello)")
        return verify
    ctx = SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint=preset)
    if verify is False:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    elif isinstance(verify, str):
        ctx.load_verify_locations(verify)
    else:
        ctx.load_default_certs()
    if cert is not None:
        ctx.load_cert_chain(*((cert,) if isinstance(cert, str) else cert))
    return ctx


def origin_of(url: httpx.URL) -> Origin:
    scheme = url.scheme
    if scheme not in ("https", "http"):
        raise httpx.UnsupportedProtocol(f"velk.http speaks https and http, not {scheme!r}")
    port = url.port or (443 if scheme == "https" else 80)
    return scheme, url.host, port


def check_kind(kind: Any) -> str:
    if kind not in KINDS:
        raise ValueError(f"the kind of request must be one of {', '.join(KINDS)}, not {kind!r}")
    return str(kind)


def kind_of(request: httpx.Request, default: str) -> str:
    return check_kind(request.extensions.get(KIND_EXTENSION, default))


def _given(request: httpx.Request) -> List[Tuple[str, str]]:
    return [(name.decode("latin-1"), value.decode("latin-1")) for name, value in request.headers.raw]


def _authority(request: httpx.Request) -> str:
    host = request.headers.get("host")
    return host if host else request.url.netloc.decode("ascii")


def http2_headers(profile: Profile, kind: str, request: httpx.Request) -> List[Header]:
    return profile.headers(kind, request.method, request.url.scheme, _authority(request),
                           request.url.raw_path.decode("ascii"), _given(request))


def http11_headers(profile: Profile, kind: str, request: httpx.Request) -> List[Header]:
    return profile.http11_headers(kind, _authority(request), _given(request))


def has_body(request: httpx.Request) -> bool:
    length = request.headers.get("content-length")
    if length is not None:
        return str(length).strip() != "0"
    return "transfer-encoding" in request.headers


def replayable(request: httpx.Request) -> bool:
    return isinstance(request.stream, httpx.ByteStream)


def timeouts(request: httpx.Request) -> Dict[str, Optional[float]]:
    given = request.extensions.get("timeout", {})
    return {key: given.get(key) for key in ("connect", "read", "write", "pool")}


def response(status: int, headers: List[Header], stream: Any, version: bytes) -> httpx.Response:
    return httpx.Response(status, headers=[(k, v) for k, v in headers if not k.startswith(b":")], stream=stream,
                          extensions={"http_version": version})


def connect_error(exc: BaseException) -> httpx.TransportError:
    kind: Type[httpx.TransportError] = httpx.ConnectTimeout if isinstance(exc, (TimeoutError, socket.timeout)) else httpx.ConnectError
    return kind(str(exc) or type(exc).__name__)


# A connection that takes a request, and the HTTP/2 stream opened for it.
Taken = Tuple[Any, Optional[Stream]]


def take(connection: Any, kind: str, request: httpx.Request) -> Optional[Taken]:
    """The connection for this request if it has room: a stream opened on
    an HTTP/2 connection, or an idle HTTP/1.1 connection marked busy."""
    if connection.http2:
        stream = connection.try_open(kind, request)
        return None if stream is None else (connection, stream)
    if connection.busy:
        return None
    connection.busy = True
    return connection, None


class Pool:
    """The connections to one origin, without locks or I/O (the transports
    add those): which connection takes a request, and when to open one."""

    def __init__(self, origin: Origin, per_origin: int) -> None:
        self.origin = origin
        self.per_origin = per_origin
        self.connections: List[Any] = []
        self.connecting = 0
        self.http11 = origin[0] == "http"

    def find(self, kind: str, request: httpx.Request) -> Optional[Taken]:
        self.connections = [c for c in self.connections if not c.is_closed()]
        for connection in self.connections:
            taken = take(connection, kind, request)
            if taken is not None:
                return taken
        return None

    def may_connect(self) -> bool:
        """Like a browser, wait for the origin's HTTP/2 connection (one being
        opened, or a full one) rather than open another."""
        h2_there = any(c.http2 and c.takes_streams() for c in self.connections)
        h2_coming = self.connecting and not self.http11
        return not (h2_there or h2_coming) and len(self.connections) + self.connecting < self.per_origin

    def connected(self, connection: Any, kind: str, request: httpx.Request) -> Taken:
        self.connecting -= 1
        self.connections.append(connection)
        self.http11 = not connection.http2
        taken = take(connection, kind, request)
        if taken is None:
            raise httpx.RemoteProtocolError("the new connection takes no request")
        return taken
