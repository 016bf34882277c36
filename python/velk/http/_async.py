"""The asyncio transport: ``httpx.AsyncClient(transport=velk.http.AsyncTransport())``.

As the blocking one: one HTTP/2 connection per origin with a task that
reads it and wakes each stream's reader; HTTP/1.1 up to six connections."""
import asyncio
import ssl
import sys
from typing import Any, AsyncIterator, Dict, List, Optional, Union

import h11
import httpx

from .. import _aio_native
from . import _common, _proxy
from ._http11 import Exchange
from ._profile import Profile
from ._native import engine_name, session_class
from ._streams import Stream, StreamFailed

# An HTTP/1.1 read takes up to what the stream has buffered (HTTP/2 gets each
# socket read whole from the TLS layer).
_READ_SIZE = 1 << 18
_WRITE_BACKLOG = 1 << 20  # bytes of answers waiting to be written before the reader pauses


async def _within(awaitable: Any, timeout: Optional[float], error: type) -> Any:
    """|awaitable| under |timeout|. asyncio.wait_for before 3.12 can drop a
    cancellation that arrives as the awaited thing finishes; asyncio.timeout
    (3.11) does not."""
    if timeout is None:
        return await awaitable
    try:
        if sys.version_info >= (3, 11):
            async with asyncio.timeout(timeout):
                return await awaitable
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise error("timed out") from None


class _H2Connection(asyncio.Protocol):
    """An HTTP/2 connection as the TLS layer's protocol: each socket read's
    plaintext comes to data_received, goes through the session and wakes
    the streams it touched, with no reader task or stream buffer between."""

    http2 = True

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, profile: Profile,
                 engine: str, first: Optional[_common.FirstRequest] = None) -> None:
        prepared = None if first is None else first.session
        self._first = first if prepared is not None else None
        if prepared is not None and first is not None:  # its preface and first request are sent
            self._session, self._preface = prepared, b""
            if first.stream is not None:  # its answer may be here
                first.stream.waiter = asyncio.Event()
        else:
            self._session = session_class(engine)(profile)
            # Sent with the first request's HEADERS: one write where there
            # were two.
            self._preface = self._session.preface()
        self._flush_due = False
        self._reading_paused = False
        self._writing_paused = False
        self._drained: List["asyncio.Future[None]"] = []
        # The stream that opened the connection hands its transport over;
        # the writer is kept (a collected StreamWriter may close it).
        self._writer = writer
        self._transport: Any = writer.transport
        self._transport.set_protocol(self)
        self._take_over(reader)

    def _take_over(self, reader: asyncio.StreamReader) -> None:
        """What |reader| got before the hand-over comes first."""
        buffered = getattr(reader, "_buffer", None)
        if buffered:
            data = bytes(buffered)
            buffered.clear()
            self.data_received(data)
        if reader.exception() is not None:
            self.connection_lost(reader.exception())
        elif reader.at_eof():
            self.eof_received()

    def is_closed(self) -> bool:
        return self._session.broken is not None or (self._session.goaway is not None and self._session.idle)

    def takes_streams(self) -> bool:
        """Open for new streams now or once some end."""
        return self._session.broken is None and self._session.goaway is None

    def try_open(self, kind: str, request: httpx.Request) -> Optional[Stream]:
        first, self._first = self._first, None
        taken = _common.open_request(self._session, first, kind, request)
        if taken is None:
            return None
        stream, opened = taken
        if not opened:
            return stream  # its waiter was made with the connection
        stream.waiter = asyncio.Event()
        if len(self._session.streams) == 1 and not self._flush_due:
            self._flush()  # alone on the connection: nothing to wait for
        else:
            self._flush_soon()
        return stream

    # -- the TLS layer's calls

    def data_received(self, data: bytes) -> None:
        session = self._session
        if session.broken is not None:
            return
        try:
            for stream in session.receive(data):
                stream.waiter.set()
            self._flush()
        except Exception as e:  # no stream may wait forever on a connection that failed
            self._end(f"the connection failed: {e!r}")
            return
        if not self._reading_paused and self._transport.get_write_buffer_size() > _WRITE_BACKLOG:
            # A server that sends (PINGs, SETTINGS) and never reads our
            # answers: stop reading it rather than buffer them without end
            # (until the socket drains); the streams' own timeouts end the wait.
            self._reading_paused = True
            self._transport.pause_reading()

    def eof_received(self) -> bool:
        self._end("the server closed the connection")
        return False

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self._end(f"connection lost: {exc}" if exc is not None else "the server closed the connection")
        self._wake_drained()

    def pause_writing(self) -> None:
        self._writing_paused = True

    def resume_writing(self) -> None:
        self._writing_paused = False
        if self._reading_paused and not self._transport.is_closing():
            self._reading_paused = False
            self._transport.resume_reading()
        self._wake_drained()

    def _wake_drained(self) -> None:
        drained, self._drained = self._drained, []
        for waiter in drained:
            if not waiter.done():
                waiter.set_result(None)

    async def _drain(self, timeout: Optional[float]) -> None:
        """Until the socket takes more (as StreamWriter.drain) or the
        connection ends, within |timeout|."""
        while self._writing_paused and self._session.broken is None:
            waiter = asyncio.get_running_loop().create_future()
            self._drained.append(waiter)
            await _within(waiter, timeout, httpx.WriteTimeout)

    def _end(self, message: str) -> None:
        """The connection is done: every unfinished stream fails with
        |message| and its reader wakes."""
        session = self._session
        session.fail(message)
        for stream in session.streams.values():
            stream.waiter.set()
        if not self._transport.is_closing():
            self._transport.close()

    # -- writing

    def _flush(self) -> None:
        data = self._session.data_to_send()
        if self._preface:
            data, self._preface = self._preface + data, b""
        if data and not self._transport.is_closing():
            self._transport.write(data)

    def _flush_soon(self) -> None:
        """Writes once this turn of the loop is over: the HEADERS of the
        requests started together (beside one already open) go out in one
        write (one TLS record)."""
        if not self._flush_due:
            self._flush_due = True
            asyncio.get_running_loop().call_soon(self._flush_now)

    def _flush_now(self) -> None:
        self._flush_due = False
        self._flush()

    async def _wait(self, stream: Stream, timeout: Optional[float], ready: Any, error: type) -> None:
        """Until ready() or |timeout| from now. The timer only wakes the
        stream's waiter: no task per wait, and a cancellation is never
        lost to a timeout racing it."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            if stream.error is not None:
                raise stream.error
            if ready():
                return
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                raise error("timed out")
            stream.waiter.clear()
            timer = None if left is None else loop.call_later(left, stream.waiter.set)
            try:
                await stream.waiter.wait()
            finally:
                if timer is not None:
                    timer.cancel()

    async def exchange(self, request: httpx.Request, kind: str, stream: Optional[Stream],
                       limits: Dict[str, Optional[float]]) -> httpx.Response:
        assert stream is not None
        try:
            if _common.has_body(request):
                await self._send_body(stream, request, limits["write"])
            await self._wait(stream, limits["read"], lambda: stream.status is not None, httpx.ReadTimeout)
        except BaseException:
            self.release(stream)
            raise
        return _common.response(stream.status or 0, stream.headers, _H2Body(self, stream, limits["read"]),
                                b"HTTP/2")

    async def _send_body(self, stream: Stream, request: httpx.Request, timeout: Optional[float]) -> None:
        assert isinstance(request.stream, httpx.AsyncByteStream)
        async for chunk in request.stream:
            view = memoryview(chunk)
            while view:
                await self._wait(stream, timeout, lambda: self._session.send_window(stream) > 0, httpx.WriteTimeout)
                window = self._session.send_window(stream)
                self._session.send_data(stream, bytes(view[:window]))
                view = view[window:]
                self._flush()
                await self._drain(timeout)
        if stream.error is None:
            self._session.end_request(stream)
            self._flush()

    async def read_body(self, stream: Stream, timeout: Optional[float]) -> AsyncIterator[bytes]:
        while True:
            await self._wait(stream, timeout, lambda: bool(stream.chunks) or stream.ended, httpx.ReadTimeout)
            if not stream.chunks:
                return
            chunk = stream.chunks.popleft()
            self._session.consumed(stream, len(chunk))
            self._flush()
            yield chunk

    async def read_whole(self, stream: Stream, timeout: Optional[float]) -> Optional[bytes]:
        """As the sync connection's read_whole."""
        body = self._session.take_whole(stream)
        if body is None and not self._session.collect(stream):
            return None
        self._flush()
        if body is not None:
            return body
        await self._wait(stream, timeout, lambda: stream.ended, httpx.ReadTimeout)
        body = self._session.collected(stream)
        if body is None:
            raise StreamFailed("the server ended the body before its content-length")
        return body

    def release(self, stream: Stream) -> None:
        self._session.close_stream(stream)
        self._flush()
        if self.is_closed():
            self._end("the connection was closed")

    async def aclose(self) -> None:
        goodbye = self._session.close()
        if not self._transport.is_closing() and not self._preface:  # else the server never heard from us
            self._transport.write(goodbye)
        self._end("the connection was closed")


class _H2Body(httpx.AsyncByteStream):
    def __init__(self, connection: _H2Connection, stream: Stream, timeout: Optional[float]) -> None:
        self._connection: Optional[_H2Connection] = connection
        self._stream, self._timeout = stream, timeout

    async def __aiter__(self) -> AsyncIterator[bytes]:
        if self._connection is None:
            raise httpx.StreamClosed()
        try:
            async for chunk in self._connection.read_body(self._stream, self._timeout):
                yield chunk
        except StreamFailed as e:
            raise httpx.RemoteProtocolError(str(e)) from None

    async def aread_whole(self) -> Optional[bytes]:
        """As the sync body's read_whole."""
        if self._connection is None:
            return None
        try:
            return await self._connection.read_whole(self._stream, self._timeout)
        except StreamFailed as e:
            await self.aclose()
            raise httpx.RemoteProtocolError(str(e)) from None
        except BaseException:
            await self.aclose()
            raise

    async def aclose(self) -> None:
        # httpx's response and its stream refer to each other: let go of
        # the connection (its transport, TLS and session) when closed rather
        # than when the collector finds the pair.
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.release(self._stream)


class _H11Connection(Exchange):
    """An HTTP/1.1 connection over asyncio streams: the shared exchange
    (_http11) and the stream's reads and writes with their timeouts."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, profile: Profile,
                 via: Optional[_common.ProxyRoute] = None) -> None:
        super().__init__(profile, via)
        self._reader, self._writer = reader, writer

    async def exchange(self, request: httpx.Request, kind: str, stream: Optional[Stream],
                       limits: Dict[str, Optional[float]]) -> httpx.Response:
        try:
            await self._send(self.head(request, kind), limits)
            assert isinstance(request.stream, httpx.AsyncByteStream)
            async for chunk in request.stream:
                await self._send(self.data(chunk), limits)
            await self._send(self.end(), limits)
            while not self.response_head(await self._next(limits["read"])):
                pass
        except BaseException:
            self.close()
            raise
        return self.build(_H11Body(self, limits["read"]))

    async def _send(self, data: bytes, limits: Dict[str, Optional[float]]) -> None:
        if data:
            try:
                self._writer.write(data)
                await _within(self._writer.drain(), limits["write"], httpx.WriteTimeout)
            except (OSError, ssl.SSLError) as e:
                raise httpx.WriteError(str(e)) from None

    async def _next(self, timeout: Optional[float]) -> Any:
        while True:
            event = self.next_event()
            if event is not h11.NEED_DATA:
                return event
            try:
                data = await _within(self._reader.read(_READ_SIZE), timeout, httpx.ReadTimeout)
            except ssl.SSLEOFError:
                data = b""  # closed without close_notify: h11 knows whether the body was whole
            except (OSError, ssl.SSLError) as e:
                raise httpx.ReadError(str(e)) from None
            self.receive(data)

    async def read_body(self, timeout: Optional[float]) -> AsyncIterator[bytes]:
        while True:
            piece = self.body_piece(await self._next(timeout))
            if piece is None:
                return
            if piece:
                yield piece

    def release(self) -> None:
        if not self.reusable():
            self.close()

    def close(self) -> None:
        self.mark_closed()
        self._writer.close()

    async def aclose(self) -> None:
        self.close()


class _H11Body(httpx.AsyncByteStream):
    def __init__(self, connection: _H11Connection, timeout: Optional[float]) -> None:
        self._connection: Optional[_H11Connection] = connection
        self._timeout = timeout

    async def __aiter__(self) -> AsyncIterator[bytes]:
        if self._connection is None:
            raise httpx.StreamClosed()
        async for chunk in self._connection.read_body(self._timeout):
            yield chunk

    async def aclose(self) -> None:
        connection, self._connection = self._connection, None  # as _H2Body.aclose
        if connection is not None:
            connection.release()


Connection = Union[_H2Connection, _H11Connection]


class _Origin(_common.Pool):
    """The connections to one origin, and the wait for one of them."""

    def __init__(self, origin: _common.Origin, transport: "AsyncTransport",
                 route: Optional[_common.ProxyRoute]) -> None:
        super().__init__(origin, transport.per_origin)
        self._transport = transport
        self._route = route
        self._cond = asyncio.Condition()
        self._waiting = 0  # requests waiting for a connection

    async def handle(self, request: httpx.Request, kind: str, limits: Dict[str, Optional[float]]) -> httpx.Response:
        found = self.find(kind, request)  # the usual case, without waiting
        if found is None:
            found = await self._wait_for_connection(kind, request, limits["pool"])
            if found == "connect":
                found = await self._connect(kind, request, limits)
        connection, stream = found
        response: httpx.Response = await connection.exchange(request, kind, stream, limits)
        response.stream = _Released(response.stream, self)
        return response

    async def _wait_for_connection(self, kind: str, request: httpx.Request, timeout: Optional[float]) -> Any:
        """A connection that took the request, or "connect" when this request
        is to open one (counted in ``connecting`` with no await between, so
        that no timeout can lose the count)."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        async with self._cond:
            while True:
                found = self.find(kind, request)
                if found is not None:
                    return found
                if self.may_connect():
                    self.connecting += 1
                    return "connect"
                left = None if deadline is None else deadline - loop.time()
                if left is not None and left <= 0:
                    raise httpx.PoolTimeout("no connection became free in time")
                self._waiting += 1
                try:
                    await _within(self._cond.wait(), left, httpx.PoolTimeout)
                finally:
                    self._waiting -= 1

    async def _connect(self, kind: str, request: httpx.Request, limits: Dict[str, Optional[float]]) -> _common.Taken:
        try:
            transport = self._transport
            first = _common.FirstRequest(transport.profile, transport.http2_engine, kind, request)
            connection = await self._open(limits["connect"], first)
        except BaseException:
            async with self._cond:
                self.connecting -= 1
                self._cond.notify_all()
            raise
        async with self._cond:
            try:
                return self.connected(connection, kind, request)
            finally:
                self._cond.notify_all()

    async def _open(self, timeout: Optional[float], first: _common.FirstRequest) -> Connection:
        if self._route is not None:
            return await self._open_through(self._route, timeout)
        scheme, host, port = self.origin
        opening = (_aio_native.open_connection(host, port, self._transport.ssl_context, host,
                                               while_waiting=first, on_handshake=first.after_handshake)
                   if scheme == "https" else
                   asyncio.open_connection(host, port))
        try:
            reader, writer = await _within(opening, timeout, httpx.ConnectTimeout)
        except (OSError, ssl.SSLError) as e:
            raise _common.connect_error(e) from None
        # (Both transports set TCP_NODELAY as they start: asyncio's, and the
        # native one before its ClientHello.)
        return self._over(reader, writer, first)

    def _over(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
              first: Optional[_common.FirstRequest] = None) -> Connection:
        ssl_object = writer.get_extra_info("ssl_object")
        if ssl_object is not None and ssl_object.selected_alpn_protocol() == "h2":
            return _H2Connection(reader, writer, self._transport.profile, self._transport.http2_engine, first)
        return _H11Connection(reader, writer, self._transport.profile)

    async def _open_through(self, route: _common.ProxyRoute, timeout: Optional[float]) -> Connection:
        """As the blocking transport's: a tunnel with the target's TLS
        inside, or an HTTP proxy taking absolute-form requests."""
        scheme, host, port = self.origin
        transport = self._transport
        proxy_tls = route.ssl_context or transport.proxy_ssl_context()
        try:
            if scheme == "http" and not route.tunnels_http:
                reader, writer = await _proxy.connect_proxy_async(route.url, timeout, ssl_context=proxy_tls)
                return _H11Connection(reader, writer, transport.profile, via=route)
            lines = transport.profile.connect_headers(host, port) + list(route.headers)
            reader, writer = await _proxy.open_tunnel_async(route.url, host, port, timeout,
                                                            ssl_context=proxy_tls, headers=lines)
        except _proxy.ProxyError as e:
            raise _common.proxy_error(e) from None
        if scheme == "http":
            return _H11Connection(reader, writer, transport.profile)
        try:
            reader, writer = await _within(
                _proxy.start_tls(reader, writer, transport.ssl_context, host), timeout, httpx.ConnectTimeout)
        except _proxy.ProxyError as e:
            writer.close()
            raise _common.proxy_error(e) from None
        except (OSError, ssl.SSLError) as e:
            writer.close()
            raise _common.connect_error(e) from None
        except BaseException:
            writer.close()
            raise
        return self._over(reader, writer)

    async def released(self) -> None:
        if not self._waiting:
            return  # the usual case: nobody to wake, no lock to take
        async with self._cond:
            self._cond.notify_all()

    async def aclose(self) -> None:
        connections, self.connections = self.connections, []
        for connection in connections:
            await connection.aclose()


class _Released(httpx.AsyncByteStream):
    def __init__(self, inner: Any, origin: _Origin) -> None:
        self._inner, self._origin = inner, origin

    def __aiter__(self) -> AsyncIterator[bytes]:
        return self._inner.__aiter__()  # type: ignore[no-any-return]

    async def aread_whole(self) -> Optional[bytes]:
        aread_whole = getattr(self._inner, "aread_whole", None)
        return None if aread_whole is None else await aread_whole()

    async def aclose(self) -> None:
        try:
            await self._inner.aclose()
        finally:
            await self._origin.released()


class AsyncTransport(_common.ProxySettings, httpx.AsyncBaseTransport):
    """The asyncio form of ``velk.http.Transport``, with the same arguments."""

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
        options = {"preset": preset, "kind": kind, "verify": verify, "cert": cert, "grease_setting": grease_setting,
                   "max_connections_per_origin": max_connections_per_origin, "http2_engine": http2_engine}
        _common.ProxySettings.__init__(self, options, proxy, trust_env)

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        kind = _common.kind_of(request, self.kind)
        origin_key = _common.origin_of(request.url)
        route = self.routes.for_url(request.url)
        limits = _common.timeouts(request)
        origin = self._origins.get((origin_key, route))
        if origin is None:
            origin = self._origins[origin_key, route] = _Origin(origin_key, self, route)
        try:
            return await origin.handle(request, kind, limits)
        except StreamFailed as e:
            if not (e.retry and _common.replayable(request)):
                raise httpx.RemoteProtocolError(str(e)) from None
        try:
            return await origin.handle(request, kind, limits)
        except StreamFailed as e:
            raise httpx.RemoteProtocolError(str(e)) from None

    async def aclose(self) -> None:
        origins, self._origins = list(self._origins.values()), {}
        for origin in origins:
            await origin.aclose()
