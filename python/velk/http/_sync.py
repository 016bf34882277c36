"""The blocking transport: ``httpx.Client(transport=velk.http.Transport())``.

One HTTP/2 connection per origin, shared by every thread; HTTP/1.1 (when
the server does not take h2) up to six connections per origin, as browsers
open. Threads take turns reading a shared connection: whoever holds its lock
reads, in short slices while others wait, and hands each stream its data."""
import socket
import ssl
import threading
import time
from typing import Any, Dict, Iterator, Optional, Union

import h11
import httpx

from .. import _tcp
from . import _common, _proxy
from ._http11 import Exchange
from ._profile import Profile
from ._native import engine_name, session_class
from ._streams import Stream, StreamFailed
from ._tls import TlsStream, tls_over

# Bytes a read takes: a download's 16 KiB frames reach h2 a dozen at a time,
# which spares the per-read work (64 KiB reads took a fifth longer).
_READ_SIZE = 1 << 18
_SLICE = 0.02  # seconds a reader holds a shared connection at a time
# "No timeout" for the shared HTTP/2 socket's writes, kept positive: going
# between None and a positive timeout switches the descriptor's blocking
# mode, a system call each time, and the reads in between use _SLICE.
_NO_TIMEOUT = 86400.0
_MIN_TIMEOUT = 0.001  # a zero timeout would make the socket non-blocking


def _deadline(timeout: Optional[float]) -> Optional[float]:
    return None if timeout is None else time.monotonic() + timeout


def _remaining(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


class _H2Connection:
    http2 = True

    def __init__(self, sock: TlsStream, profile: Profile, engine: str,
                 first: Optional[_common.FirstRequest] = None) -> None:
        self._sock = sock
        self._lock = threading.Lock()
        # For writes outside a request's own calls (cancelling a stream):
        # the newest request's write timeout.
        self.write_timeout: Optional[float] = None
        prepared = None if first is None else first.session
        self._first = first if prepared is not None else None
        if prepared is not None:  # its preface and first request are sent
            self._session, self._preface = prepared, b""
        else:
            self._session = session_class(engine)(profile)
            # Sent with the first request's HEADERS: one write where there
            # were two.
            self._preface = self._session.preface()

    def is_closed(self) -> bool:
        return self._session.broken is not None or (self._session.goaway is not None and self._session.idle)

    def takes_streams(self) -> bool:
        """Open for new streams now or once some end."""
        return self._session.broken is None and self._session.goaway is None

    def try_open(self, kind: str, request: httpx.Request) -> Optional[Stream]:
        with self._lock:
            first, self._first = self._first, None
            taken = _common.open_request(self._session, first, kind, request)
            if taken is None:
                return None
            stream, opened = taken
            self.write_timeout = _common.timeouts(request)["write"]
            if opened:
                self._flush(self.write_timeout)
            return stream

    def exchange(self, request: httpx.Request, kind: str, stream: Optional[Stream],
                 limits: Dict[str, Optional[float]]) -> httpx.Response:
        assert stream is not None
        try:
            if _common.has_body(request):
                self._send_body(stream, request, limits["write"])
            self._wait(stream, limits["read"], lambda: stream.status is not None)
        except BaseException:
            self.release(stream)
            raise
        return _common.response(stream.status or 0, stream.headers, _H2Body(self, stream, limits["read"]),
                                b"HTTP/2")

    def _send_body(self, stream: Stream, request: httpx.Request, timeout: Optional[float]) -> None:
        assert isinstance(request.stream, httpx.SyncByteStream)
        for chunk in request.stream:
            view = memoryview(chunk)
            while view:
                with self._lock:
                    window = self._session.send_window(stream) if stream.error is None else 0
                    if window:
                        self._session.send_data(stream, bytes(view[:window]))
                        self._flush(timeout)
                        view = view[window:]
                        continue
                self._wait(stream, timeout, lambda: self._session.send_window(stream) > 0, write=True)
        with self._lock:
            if stream.error is None:
                self._session.end_request(stream)
                self._flush(timeout)

    def _wait(self, stream: Stream, timeout: Optional[float], ready: Any, write: bool = False) -> None:
        deadline = _deadline(timeout)
        while True:
            with self._lock:
                if stream.error is not None:
                    raise stream.error
                if ready():
                    return
                left = _remaining(deadline)
                error = httpx.WriteTimeout if write else httpx.ReadTimeout
                if left == 0:
                    raise error("timed out")
                # Short reads, so that other threads get the connection to
                # send their requests in between.
                self._read_once(_SLICE if left is None else min(_SLICE, left), left, error)

    def _read_once(self, timeout: Optional[float], write_timeout: Optional[float], error: Any) -> None:
        """One read of at most |timeout|; what it makes us send (window
        updates, PING and SETTINGS acknowledgements) is written within
        |write_timeout|, else |error|: a server that sends and never reads
        cannot hold us past the caller's deadline."""
        try:
            self._sock.settimeout(timeout)
            data = self._sock.recv(_READ_SIZE)
        except (socket.timeout, ssl.SSLWantReadError):
            return
        except (OSError, ssl.SSLError) as e:
            self._session.fail(f"connection lost: {e}")
            return
        if not data:
            self._session.fail("the server closed the connection")
            return
        self._session.receive(data)
        self._flush(write_timeout, error)

    def _flush(self, timeout: Optional[float], error: Any = httpx.WriteTimeout) -> None:
        """Sends what the session has to send within |timeout| (None: no
        limit), else fails the connection (a frame may be cut) and raises
        |error|."""
        data = self._session.data_to_send()
        if self._preface:
            data, self._preface = self._preface + data, b""
        if data:
            try:
                self._sock.settimeout(_NO_TIMEOUT if timeout is None else max(timeout, _MIN_TIMEOUT))
                self._sock.sendall(data)
            except socket.timeout:
                self._session.fail("writing to the server timed out")
                raise error("timed out") from None
            except (OSError, ssl.SSLError) as e:
                self._session.fail(f"connection lost: {e}")

    def read_body(self, stream: Stream, timeout: Optional[float]) -> Iterator[bytes]:
        while True:
            self._wait(stream, timeout, lambda: bool(stream.chunks) or stream.ended)
            with self._lock:
                if not stream.chunks:
                    return
                chunk = stream.chunks.popleft()
                self._session.consumed(stream, len(chunk))
                self._flush(timeout, httpx.ReadTimeout)
            yield chunk

    def read_whole(self, stream: Stream, timeout: Optional[float]) -> Optional[bytes]:
        """The body in one piece (see NativeSession.collect), or None when
        it is to be read piece by piece."""
        with self._lock:
            body = self._session.take_whole(stream)
            if body is None and not self._session.collect(stream):
                return None
            self._flush(timeout, httpx.ReadTimeout)
        if body is not None:
            return body
        self._wait(stream, timeout, lambda: stream.ended)
        with self._lock:
            body = self._session.collected(stream)
        if body is None:
            raise StreamFailed("the server ended the body before its content-length")
        return body

    def release(self, stream: Stream) -> None:
        with self._lock:
            self._session.close_stream(stream)
            try:
                self._flush(self.write_timeout)
            except httpx.TimeoutException:
                pass  # the connection is failed: nothing more to cancel
        if self.is_closed():
            self.close()

    def close(self) -> None:
        with self._lock:
            goodbye = self._session.close()
            try:
                if not self._preface:  # else the server never heard from us
                    self._sock.settimeout(1)
                    self._sock.sendall(goodbye)
            except (OSError, ssl.SSLError):
                pass
            self._session.fail("the connection was closed")
            self._sock.close()


class _H2Body(httpx.SyncByteStream):
    def __init__(self, connection: _H2Connection, stream: Stream, timeout: Optional[float]) -> None:
        self._connection: Optional[_H2Connection] = connection
        self._stream, self._timeout = stream, timeout

    def __iter__(self) -> Iterator[bytes]:
        if self._connection is None:
            raise httpx.StreamClosed()
        try:
            yield from self._connection.read_body(self._stream, self._timeout)
        except StreamFailed as e:
            raise httpx.RemoteProtocolError(str(e)) from None

    def read_whole(self) -> Optional[bytes]:
        """The whole body in one piece, or None: read it by iterating. A
        failure closes the body: what came of it is gone."""
        if self._connection is None:
            return None
        try:
            return self._connection.read_whole(self._stream, self._timeout)
        except StreamFailed as e:
            self.close()
            raise httpx.RemoteProtocolError(str(e)) from None
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        # httpx's response and its stream refer to each other: let go of
        # the connection (its socket, TLS and session) when closed rather
        # than when the collector finds the pair.
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.release(self._stream)


class _H11Connection(Exchange):
    """An HTTP/1.1 connection over a blocking socket: the shared exchange
    (_http11) and the socket's reads and writes with their timeouts."""

    def __init__(self, sock: Any, profile: Profile, via: Optional[_common.ProxyRoute] = None) -> None:
        super().__init__(profile, via)
        self._sock = sock

    def exchange(self, request: httpx.Request, kind: str, stream: Optional[Stream],
                 limits: Dict[str, Optional[float]]) -> httpx.Response:
        try:
            self._send(self.head(request, kind), limits)
            assert isinstance(request.stream, httpx.SyncByteStream)
            for chunk in request.stream:
                self._send(self.data(chunk), limits)
            self._send(self.end(), limits)
            while not self.response_head(self._next(limits["read"])):
                pass
        except BaseException:
            self.close()
            raise
        return self.build(_H11Body(self, limits["read"]))

    def _send(self, data: bytes, limits: Dict[str, Optional[float]]) -> None:
        if data:
            try:
                self._sock.settimeout(limits["write"])
                self._sock.sendall(data)
            except socket.timeout:
                raise httpx.WriteTimeout("timed out") from None
            except (OSError, ssl.SSLError) as e:
                raise httpx.WriteError(str(e)) from None

    def _next(self, timeout: Optional[float]) -> Any:
        while True:
            event = self.next_event()
            if event is not h11.NEED_DATA:
                return event
            try:
                self._sock.settimeout(timeout)
                data = self._sock.recv(_READ_SIZE)
            except socket.timeout:
                raise httpx.ReadTimeout("timed out") from None
            except (OSError, ssl.SSLError) as e:
                raise httpx.ReadError(str(e)) from None
            self.receive(data)

    def read_body(self, timeout: Optional[float]) -> Iterator[bytes]:
        while True:
            piece = self.body_piece(self._next(timeout))
            if piece is None:
                return
            if piece:
                yield piece

    def release(self) -> None:
        if not self.reusable():
            self.close()

    def close(self) -> None:
        self.mark_closed()
        self._sock.close()


class _H11Body(httpx.SyncByteStream):
    def __init__(self, connection: _H11Connection, timeout: Optional[float]) -> None:
        self._connection: Optional[_H11Connection] = connection
        self._timeout = timeout

    def __iter__(self) -> Iterator[bytes]:
        if self._connection is None:
            raise httpx.StreamClosed()
        yield from self._connection.read_body(self._timeout)

    def close(self) -> None:
        connection, self._connection = self._connection, None  # as _H2Body.close
        if connection is not None:
            connection.release()


Connection = Union[_H2Connection, _H11Connection]


class _Origin(_common.Pool):
    """The connections to one origin, and the wait for one of them."""

    def __init__(self, origin: _common.Origin, transport: "Transport",
                 route: Optional[_common.ProxyRoute]) -> None:
        super().__init__(origin, transport.per_origin)
        self._transport = transport
        self._route = route
        self._cond = threading.Condition()

    def handle(self, request: httpx.Request, kind: str, limits: Dict[str, Optional[float]]) -> httpx.Response:
        deadline = _deadline(limits["pool"])
        with self._cond:
            while True:
                found = self.find(kind, request)
                if found is not None:
                    break
                if self.may_connect():
                    self.connecting += 1
                    break
                left = _remaining(deadline)
                if left == 0:
                    raise httpx.PoolTimeout("no connection became free in time")
                self._cond.wait(left)
        if found is None:
            found = self._connect(kind, request, limits)
        connection, stream = found
        response: httpx.Response = connection.exchange(request, kind, stream, limits)
        response.stream = _Released(response.stream, self._cond)
        return response

    def _connect(self, kind: str, request: httpx.Request, limits: Dict[str, Optional[float]]) -> _common.Taken:
        try:
            transport = self._transport
            first = _common.FirstRequest(transport.profile, transport.http2_engine, kind, request)
            connection = self._open(limits["connect"], first)
        except BaseException:
            with self._cond:
                self.connecting -= 1
                self._cond.notify_all()
            raise
        with self._cond:
            try:
                return self.connected(connection, kind, request)
            finally:
                self._cond.notify_all()

    def _open(self, timeout: Optional[float], first: _common.FirstRequest) -> Connection:
        if self._route is not None:
            return self._open_through(self._route, timeout)
        scheme, host, port = self.origin
        try:
            sock = _tcp.connect(host, port, timeout)
        except OSError as e:
            raise _common.connect_error(e) from None
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if scheme == "http":
                return _H11Connection(sock, self._transport.profile)
            tls = tls_over(sock, self._transport.ssl_context, host, first)
            first.after_handshake(tls.selected_alpn_protocol(), tls.sendall)  # the server answers meanwhile
        except (OSError, ssl.SSLError) as e:
            sock.close()
            raise _common.connect_error(e) from None
        return self._over(tls, first)

    def _over(self, tls: TlsStream, first: Optional[_common.FirstRequest] = None) -> Connection:
        if tls.selected_alpn_protocol() == "h2":
            return _H2Connection(tls, self._transport.profile, self._transport.http2_engine, first)
        return _H11Connection(tls, self._transport.profile)

    def _open_through(self, route: _common.ProxyRoute, timeout: Optional[float]) -> Connection:
        """A connection through the proxy: a tunnel (CONNECT, SOCKS) with
        the target's TLS inside, or for an http:// target and an HTTP
        proxy, the proxy itself taking requests in absolute form."""
        scheme, host, port = self.origin
        transport = self._transport
        proxy_tls = route.ssl_context or transport.proxy_ssl_context()
        try:
            if scheme == "http" and not route.tunnels_http:
                return _H11Connection(_proxy.connect_proxy(route.url, timeout, ssl_context=proxy_tls),
                                      transport.profile, via=route)
            lines = transport.profile.connect_headers(host, port) + list(route.headers)
            stream = _proxy.open_tunnel(route.url, host, port, timeout, ssl_context=proxy_tls, headers=lines)
        except _proxy.ProxyError as e:
            raise _common.proxy_error(e) from None
        if scheme == "http":
            return _H11Connection(stream, transport.profile)
        try:
            stream.settimeout(timeout)
            tls = tls_over(stream, transport.ssl_context, host)
        except (OSError, ssl.SSLError) as e:
            stream.close()
            raise _common.connect_error(e) from None
        return self._over(tls)

    def close(self) -> None:
        with self._cond:
            connections, self.connections = self.connections, []
        for connection in connections:
            connection.close()


class _Released(httpx.SyncByteStream):
    """Wakes the requests waiting for a connection once a body is closed."""

    def __init__(self, inner: Any, cond: threading.Condition) -> None:
        self._inner, self._cond = inner, cond

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._inner)

    def read_whole(self) -> Optional[bytes]:
        read_whole = getattr(self._inner, "read_whole", None)
        return None if read_whole is None else read_whole()

    def close(self) -> None:
        try:
            self._inner.close()
        finally:
            with self._cond:
                self._cond.notify_all()


class Transport(_common.ProxySettings, httpx.BaseTransport):
    """An httpx transport that speaks as the preset's browser: its
    ClientHello (through velk.SSLContext), and over HTTP/2 its SETTINGS,
    window updates, stream ids, priorities and header order. ``kind`` is
    the default kind of request ("navigation", "subresource" or "fetch");
    a request's ``extensions={"velk_kind": ...}`` chooses another.
    ``verify`` and ``cert`` as in httpx. ``proxy`` (a URL: http://,
    https://, socks5://, socks5h://, socks4a://, or an httpx.Proxy) is
    gone through for every request; without one and with ``trust_env``,
    the environment's proxies as httpx.Client reads them. ``http2_engine``:
    "native" (velk._h2, over nghttp2) or "python" (the h2 package); None
    takes VELK_HTTP2_ENGINE from the environment, else "native"."""

    def __init__(self, preset: str = "chromium", *, kind: str = "navigation", verify: Any = True,
                 cert: Any = None, grease_setting: Optional[bool] = None,
                 max_connections_per_origin: int = _common.BROWSER_CONNECTIONS_PER_ORIGIN,
                 proxy: Any = None, trust_env: bool = True, http2_engine: Optional[str] = None) -> None:
        self.profile = Profile(preset, grease_setting=grease_setting)
        self.http2_engine = engine_name(http2_engine)
        self.ssl_context = _common.ssl_context_for(self.profile.preset, verify, cert)
        self.kind = _common.check_kind(kind)
        self.per_origin = max_connections_per_origin
        self._origins: Dict[Any, _Origin] = {}
        self._lock = threading.Lock()
        options = {"preset": preset, "kind": kind, "verify": verify, "cert": cert, "grease_setting": grease_setting,
                   "max_connections_per_origin": max_connections_per_origin, "http2_engine": http2_engine}
        _common.ProxySettings.__init__(self, options, proxy, trust_env)

    def handle_request(self, request: httpx.Request) -> httpx.Response:
        kind = _common.kind_of(request, self.kind)
        origin_key = _common.origin_of(request.url)
        route = self.routes.for_url(request.url)
        limits = _common.timeouts(request)
        with self._lock:
            origin = self._origins.get((origin_key, route))
            if origin is None:
                origin = self._origins[origin_key, route] = _Origin(origin_key, self, route)
        try:
            return origin.handle(request, kind, limits)
        except StreamFailed as e:
            if not (e.retry and _common.replayable(request)):
                raise httpx.RemoteProtocolError(str(e)) from None
        try:
            return origin.handle(request, kind, limits)
        except StreamFailed as e:
            raise httpx.RemoteProtocolError(str(e)) from None

    def close(self) -> None:
        with self._lock:
            origins, self._origins = list(self._origins.values()), {}
        for origin in origins:
            origin.close()
