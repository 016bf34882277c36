"""What the sync and async transports share: the TLS context of a preset,
requests turned into the browser's header lists, timeouts, and errors in
httpx's terms."""
import os
import socket
import ssl
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Tuple, Type, Union

import httpx
from httpx._utils import URLPattern, get_environment_proxies

from .._context import SSLContext, _fingerprint_with_alpn, verifying_client_context
from . import _decode, _proxy
from ._native import NativeSession, session_class
from ._profile import KINDS, Header, Profile
from ._streams import Stream

if TYPE_CHECKING:
    from ._session import Session

Origin = Tuple[str, str, int]
KIND_EXTENSION = "velk_kind"
BROWSER_CONNECTIONS_PER_ORIGIN = 6  # what browsers open for HTTP/1.1
# 1xx answers taken before a response: a server sending them without end
# would hold a request forever, each one arriving within the read timeout.
MAX_INFORMATIONAL = 32


def ssl_context_for(preset: str, verify: Any, cert: Any) -> SSLContext:
    """A client context with the preset's ClientHello; |verify| as httpx
    takes it (True, False, a CA bundle's path, or a velk.SSLContext)."""
    return verifying_client_context(verify, cert, preset)


def proxy_context(preset: str, verify: Any, cert: Any) -> SSLContext:
    """The TLS to an https proxy: the preset's ClientHello offering only
    http/1.1 (CONNECT goes over HTTP/1.1), or the caller's own context."""
    ctx = ssl_context_for(preset, verify, cert)
    fp = ctx.fingerprint
    if not isinstance(verify, ssl.SSLContext) and fp is not None:
        # The preset's exact form stays: only the ALPN list changes.
        ctx._use_fingerprint(_fingerprint_with_alpn(fp, ["http/1.1"]), ctx.exact_hello)
    return ctx


class ProxyRoute(NamedTuple):
    """A proxy to go through: its URL (with credentials), header lines to
    add to its requests, and the TLS context for an https proxy (None:
    the transport's)."""

    url: _proxy.ProxyURL
    headers: Tuple[Tuple[str, str], ...] = ()
    ssl_context: Optional[SSLContext] = None

    @property
    def tunnels_http(self) -> bool:
        """True when http:// targets go through a tunnel too (SOCKS);
        HTTP proxies take them as absolute-form requests."""
        return self.url.scheme not in ("http", "https")


def proxy_route(proxy: Any) -> Optional[ProxyRoute]:
    """A proxy as httpx takes it (a URL string, an httpx.URL, an
    httpx.Proxy) or a velk proxy URL, as a route; None for None."""
    if proxy is None or isinstance(proxy, ProxyRoute):
        return proxy
    if isinstance(proxy, httpx.Proxy):
        context = proxy.ssl_context
        if context is not None and not isinstance(context, SSLContext):
            raise TypeError("an httpx.Proxy's ssl_context must be a velk.SSLContext: the stdlib's would send "
                            "Python's ClientHello to the proxy")
        headers = tuple((k.decode("latin-1"), v.decode("latin-1")) for k, v in proxy.headers.raw)
        return ProxyRoute(_proxy.parse_proxy(str(proxy.url), proxy.auth), headers, context)
    if isinstance(proxy, (str, httpx.URL, _proxy.ProxyURL)):
        return ProxyRoute(_proxy.parse_proxy(proxy if isinstance(proxy, _proxy.ProxyURL) else str(proxy)))
    raise TypeError(f"proxy= takes a URL or an httpx.Proxy, not {type(proxy).__name__}")


_ENVIRONMENT_PROXIES: Dict[Tuple[Tuple[Any, Any], ...], Dict[str, Optional[str]]] = {}


def _proxy_variables(raw: Dict[Any, Any]) -> Tuple[Tuple[Any, Any], ...]:
    """The variables urllib's proxy reading looks at, with their values:
    every *_proxy one, in any case, and REQUEST_METHOD (a CGI script
    ignores HTTP_PROXY). Most environments have none, which one search
    over the joined names shows (a loop over the environment in Python,
    or a regular expression over it, took longer than the rest of making a
    transport)."""
    names = list(raw)
    if not names:
        return ()
    sep: Any
    suffix: Any
    method: Any
    if isinstance(names[0], bytes):
        sep, suffix, method = b"\0", b"_proxy", b"REQUEST_METHOD"
    else:
        sep, suffix, method = "\0", "_proxy", "REQUEST_METHOD"
    if suffix + sep not in (sep.join(names) + sep).lower() and method not in raw:
        return ()
    return tuple((name, raw[name]) for name in names if name[-6:].lower() == suffix or name == method)


def environment_proxies() -> Dict[str, Optional[str]]:
    """httpx's reading of the environment's proxies, made once per distinct
    set of proxy variables: it decodes the whole environment each time, the
    largest part of making a transport (about 150 us of 200)."""
    raw = getattr(os.environ, "_data", None)
    if not isinstance(raw, dict):
        return get_environment_proxies()
    key = _proxy_variables(raw)
    found = _ENVIRONMENT_PROXIES.get(key)
    if found is None:
        if len(_ENVIRONMENT_PROXIES) >= 16:
            _ENVIRONMENT_PROXIES.clear()
        found = _ENVIRONMENT_PROXIES[key] = get_environment_proxies()
    return dict(found)


class Routes:
    """Which proxy, if any, a request goes through: the one given, or with
    ``trust_env`` the environment's (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY,
    NO_PROXY), read once as httpx.Client reads them."""

    def __init__(self, proxy: Any, trust_env: bool) -> None:
        self.proxy = proxy_route(proxy)
        self._patterns: List[Tuple[URLPattern, Optional[ProxyRoute]]] = []
        if self.proxy is None and trust_env:
            found = {URLPattern(key): None if url is None else proxy_route(url)
                     for key, url in environment_proxies().items()}
            self._patterns = sorted(found.items())

    def for_url(self, url: httpx.URL) -> Optional[ProxyRoute]:
        if self.proxy is not None:
            return self.proxy
        for pattern, route in self._patterns:
            if pattern.matches(url):
                return route
        return None


class ProxySettings:
    """What a transport keeps of its proxies: the routes, and the TLS
    context for https proxies (made when first needed)."""

    def __init__(self, options: Dict[str, Any], proxy: Any, trust_env: bool) -> None:
        self.routes = Routes(proxy, trust_env)
        self._options = options  # the transport's other arguments
        self._proxy_tls_args = (options["verify"], options["cert"])
        self._proxy_tls: Optional[SSLContext] = None

    def through(self, proxy: Any) -> Any:
        """A transport like this one going through |proxy|."""
        return type(self)(**self._options, proxy=proxy, trust_env=False)

    def proxy_ssl_context(self) -> SSLContext:
        if self._proxy_tls is None:
            profile: Any = getattr(self, "profile")
            self._proxy_tls = proxy_context(profile.preset, *self._proxy_tls_args)
        return self._proxy_tls


def http11_request(profile: Profile, kind: str, request: httpx.Request,
                   via: Optional[ProxyRoute]) -> Tuple[List[Header], bytes]:
    """The HTTP/1.1 request's header lines and target: the path, or through
    an HTTP proxy the absolute URL, with the lines the browser writes to a
    proxy and the proxy's credentials and header lines last."""
    if via is None:
        return http11_headers(profile, kind, request), request.url.raw_path
    url = request.url
    target = url.scheme.encode("ascii") + b"://" + url.netloc + url.raw_path
    headers = profile.http11_headers(kind, _authority(request), _given(request), through_proxy=True)
    credentials = _proxy.basic_auth(via.url)
    extra = list(via.headers) + ([("Proxy-Authorization", credentials)] if credentials else [])
    given = {name.lower() for name, _ in _given(request)}
    headers += [(name.encode("latin-1"), value.encode("latin-1")) for name, value in extra
                if name.lower() not in given]
    return headers, target


def proxy_error(exc: _proxy.ProxyError) -> httpx.TransportError:
    if isinstance(exc, _proxy.ProxyTimeout):
        return httpx.ConnectTimeout(str(exc))
    return httpx.ProxyError(str(exc))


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
    for name, value in request.headers.raw:
        if value and name.lower() == b"host":
            return value.decode("latin-1")
    return request.url.netloc.decode("ascii")


def http2_headers(profile: Profile, kind: str, request: httpx.Request) -> List[Header]:
    url = request.url
    return profile._headers_of_raw(kind, request.method, url.scheme, _authority(request),
                                   url.raw_path.decode("ascii"), request.headers.raw)


class FirstRequest:
    """What a new HTTP/2 connection and its first request need, made while
    the TLS handshake waits on the server (tls_over's and
    _aio_tls.open_connection's ``while_waiting``): the session with its
    preface and the request's stream opened on it, its HEADERS encoded.
    Once the server chose h2 the bytes go at once (send), right after the
    client's Finished, before the connection around it is made; if the
    server does not speak h2, all is dropped."""

    def __init__(self, profile: Profile, engine: str, kind: str, request: httpx.Request) -> None:
        self._profile, self._engine = profile, engine
        self.kind, self.request = kind, request
        # The session and the request's stream, once sent (the connection
        # takes them over); before that, what send writes.
        self.session: Optional[Union["Session", NativeSession]] = None
        self.stream: Optional[Stream] = None
        self._opened: Optional[Tuple[Union["Session", NativeSession], Stream, bytes]] = None

    def __call__(self) -> None:
        # A request the session refuses is left to the connection, which
        # makes its own session and raises the reason there.
        try:
            session = session_class(self._engine)(self._profile)
            preface = session.preface()
            headers = http2_headers(self._profile, self.kind, self.request)
            stream = session.open(self.kind, headers, end_stream=not has_body(self.request))
            self._opened = session, stream, preface + session.data_to_send()
        except Exception:  # noqa: BLE001 - made again when the request is taken, and raised there
            pass

    def stream_for(self, kind: str, request: httpx.Request) -> Optional[Stream]:
        """The stream sent for |request| of |kind|, if it is the one."""
        return self.stream if request is self.request and kind == self.kind else None

    def after_handshake(self, alpn: Optional[str], write: Any) -> None:
        """The TLS handshake is done: sends the request if the server took h2."""
        if alpn == "h2":
            self.send(write)

    def send(self, write: Any) -> None:
        """Writes the preface and the request's HEADERS through |write|."""
        if self._opened is None:
            return
        (self.session, self.stream, data), self._opened = self._opened, None
        write(data)


def open_request(session: Any, first: Optional[FirstRequest], kind: str,
                 request: httpx.Request) -> Optional[Tuple[Stream, bool]]:
    """|request|'s stream on |session|: the one sent as the handshake ended
    (False: nothing more to send; whatever the server said since, such as a
    GOAWAY, is the stream's to report), or one opened now (True: its
    HEADERS wait in the session), with the headers made while the handshake
    waited; None when the session takes no new stream."""
    stream = None if first is None else first.stream_for(kind, request)
    if stream is not None:
        return stream, False
    if not session.can_open():
        return None
    headers = http2_headers(session.profile, kind, request)
    return session.open(kind, headers, end_stream=not has_body(request)), True


def http11_headers(profile: Profile, kind: str, request: httpx.Request) -> List[Header]:
    return profile.http11_headers(kind, _authority(request), _given(request))


def has_body(request: httpx.Request) -> bool:
    # One pass over the raw fields (each httpx.Headers lookup decodes and
    # lowercases them all).
    chunked = False
    for name, value in request.headers.raw:
        key = name.lower()
        if key == b"content-length":
            return value.strip() != b"0"
        chunked = chunked or key == b"transfer-encoding"
    return chunked


def replayable(request: httpx.Request) -> bool:
    return isinstance(request.stream, httpx.ByteStream)


def timeouts(request: httpx.Request) -> Dict[str, Optional[float]]:
    given = request.extensions.get("timeout", {})
    return {key: given.get(key) for key in ("connect", "read", "write", "pool")}


def response(status: int, headers: List[Header], stream: Any, version: bytes) -> httpx.Response:
    """The response, its body decoded here in bounded pieces (_decode)."""
    wrap = _decode.AsyncDecoded if isinstance(stream, httpx.AsyncByteStream) else _decode.SyncDecoded
    return _decode.response(status, [(k, v) for k, v in headers if not k.startswith(b":")], stream, version, wrap)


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
