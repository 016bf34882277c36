"""One HTTP/2 client connection without I/O, on velk._h2 (nghttp2 in C++):
the same browser's start and the same streams as _session.Session, with
the framing, HPACK and flow control done natively, the GIL released. Body
bytes come out in one piece per stream and read."""
import os
import random
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Type, Union

import httpx

from .. import _h2
from ._profile import Header, Profile, urgency
from ._streams import DEFAULT_MAX_HEADER_LIST, KNOWN_SETTINGS, STATUS, Stream, StreamFailed, StreamTable, \
    check_fields, content_length, error_name

if TYPE_CHECKING:
    from ._session import Session

_RESPONSE, _DATA, _END, _RESET, _FAILED, _GOAWAY, _WINDOW = range(7)
_PROTOCOL_ERROR = 0x1
_REFUSED_STREAM = 0x7
_CANCEL = 0x8
# The largest body collected into one object made up front: past it the
# length is only the server's word for a reservation some allocators and
# limits refuse outright, so larger bodies are read piece by piece.
_COLLECTED_AT_MOST = 1 << 30


class NativeSession(StreamTable):
    """The interface of _session.Session, on velk._h2.Session."""

    def __init__(self, profile: Profile, rng: Any = random) -> None:
        self.profile = profile
        self.streams: Dict[int, Stream] = {}
        self._connection_unacked = 0
        self.goaway: Optional[StreamFailed] = None  # set once the server said goodbye
        self.broken: Optional[StreamFailed] = None
        known = {k: v for k, v in profile.settings if k in KNOWN_SETTINGS}
        self._engine = _h2.Session(profile.preface_settings(rng), profile.connection_window_update or 0,
                                   profile.first_stream_id, known.get(6, DEFAULT_MAX_HEADER_LIST))

    def preface(self) -> bytes:
        """The connection's first bytes: the preface, the browser's
        SETTINGS in its order and its connection WINDOW_UPDATE."""
        return self._engine.data_to_send()

    # -- requests

    def can_open(self) -> bool:
        return self.goaway is None and self.broken is None and self._engine.can_open()

    def open(self, kind: str, headers: List[Header], end_stream: bool) -> Stream:
        """Sends a request's HEADERS with the browser's priority."""
        request_urgency = urgency(headers)
        fields = self.profile.priority(kind, request_urgency)
        depends_on = self._parent(request_urgency) if fields["exclusive"] else fields["depends_on"]
        try:
            stream_id = self._engine.request(headers, fields["weight"], depends_on, bool(fields["exclusive"]),
                                             not end_stream, self.profile.stream_window_update or 0)
        except ValueError as e:
            # The engine checks the fields as check_fields does, before
            # anything is sent; check_fields names the one refused.
            check_fields(headers)
            raise httpx.LocalProtocolError(f"the request cannot be sent over HTTP/2: {e}") from None
        except RuntimeError as e:
            self.fail(f"HTTP/2 protocol error: {e}")
            raise httpx.LocalProtocolError(f"the request cannot be sent over HTTP/2: {e}") from None
        stream = Stream(stream_id, request_urgency)
        self.streams[stream_id] = stream
        return stream

    def send_window(self, stream: Stream) -> int:
        return self._engine.send_window(stream.id)

    def send_data(self, stream: Stream, data: bytes) -> None:
        self._engine.send_data(stream.id, data)

    def end_request(self, stream: Stream) -> None:
        self._engine.end_request(stream.id)

    def _window_update(self, stream_id: int, increment: int) -> None:
        self._engine.window_update(stream_id, increment)

    def collect(self, stream: Stream) -> bool:
        """The body bytes from now on go straight into one bytes object of
        the length the server gave (those in already first) and count as
        taken as they come: a reader of the whole body gets it in one
        piece, none made and joined after."""
        size = content_length(stream.headers)
        if size is None or size > _COLLECTED_AT_MOST or stream.collecting or stream.error is not None:
            return False
        head = b"".join(stream.chunks)
        try:
            self._engine.collect(stream.id, size, head)
        except (MemoryError, ValueError):  # no room for it; or the server sent more than it said
            return False
        stream.chunks.clear()
        stream.collecting = True
        if head:
            self.consumed(stream, len(head))
        return True

    def collected(self, stream: Stream) -> Optional[bytes]:
        if not stream.collecting:
            return None
        stream.collecting = False
        return self._engine.collected(stream.id)

    def close_stream(self, stream: Stream) -> None:
        """The reader is done with the stream: cancel what is still coming."""
        if self.streams.pop(stream.id, None) is None:
            return
        if stream.collecting:
            self.collected(stream)  # its bytes are let go
        if not stream.ended and stream.error is None and self.broken is None:
            self._engine.reset(stream.id, _CANCEL)
        pending = sum(len(chunk) for chunk in stream.chunks)
        stream.chunks.clear()
        if pending:
            self.consumed(stream, pending)

    def close(self) -> bytes:
        if self.broken is None:
            self._engine.terminate(0)
        return self._engine.data_to_send()

    # -- what the server sent

    def receive(self, data: bytes) -> List[Stream]:
        """Feeds the server's bytes; returns the streams that have news."""
        touched: List[Stream] = []
        streams = self.streams
        for kind, stream_id, payload, code in self._engine.receive(data):
            stream = streams.get(stream_id)
            if kind == _DATA:
                if payload.__class__ is int:  # this many went into the stream's collected body
                    if stream is not None:
                        self.consumed(stream, payload)
                    else:
                        self._connection_consumed(payload)
                    continue
                if stream is None:  # a stream we are done with: its bytes go back at once
                    self._connection_consumed(len(payload))
                    continue
                stream.chunks.append(payload)
            elif kind == _RESPONSE:
                if stream is None:
                    continue
                stream.headers = payload
                status = dict(payload).get(b":status", b"")
                if not STATUS.fullmatch(status):
                    stream.error = StreamFailed(f"the server sent a malformed :status {status[:20]!r}")
                    self._engine.reset(stream_id, _PROTOCOL_ERROR)
                elif code:
                    stream.status = int(status)
                    stream.ended = True
                else:
                    stream.status = int(status)
            elif kind == _END:
                if stream is None:
                    continue
                stream.ended = True
            elif kind == _RESET:
                if stream is None or stream.error is not None:
                    continue
                stream.error = StreamFailed(f"the server reset the stream ({error_name(code)})",
                                            retry=code == _REFUSED_STREAM)
            elif kind == _FAILED:
                if stream_id == 0:
                    self.fail(payload)
                    return list(streams.values())
                if stream is None or stream.error is not None or stream.ended:
                    continue
                stream.error = StreamFailed(payload, retry=code == _REFUSED_STREAM)
            elif kind == _GOAWAY:
                self._goaway(code, stream_id)
                touched.extend(streams.values())
                continue
            elif kind == _WINDOW:
                touched.extend(streams.values() if stream_id == 0 else ([stream] if stream else []))
                continue
            if stream is not None:
                touched.append(stream)
        return touched

    def _goaway(self, error_code: int, last: int) -> None:
        code = error_name(error_code)
        self.goaway = StreamFailed(f"the server closed the connection (GOAWAY, {code})")
        for stream in self.streams.values():
            if stream.id > last and stream.error is None and not stream.ended:
                stream.error = StreamFailed("the server closed the connection before processing the request "
                                            f"(GOAWAY, {code})", retry=True)

    def data_to_send(self) -> bytes:
        return self._engine.data_to_send()



ENGINES = ("native", "python")
# The engine when neither the transport nor VELK_HTTP2_ENGINE names one.
DEFAULT_ENGINE = "native"


def engine_name(engine: Optional[str]) -> str:
    """|engine|, else the environment's VELK_HTTP2_ENGINE, else the default."""
    chosen = engine if engine is not None else (os.environ.get("VELK_HTTP2_ENGINE") or DEFAULT_ENGINE)
    if chosen not in ENGINES:
        raise ValueError(f"the HTTP/2 engine must be one of {', '.join(ENGINES)}, not {chosen!r}")
    return chosen


def session_class(engine: str) -> Union[Type["Session"], Type[NativeSession]]:
    """The HTTP/2 session for |engine|: "native" (velk._h2) or "python"
    (the h2 package, loaded only then)."""
    if engine == "native":
        return NativeSession
    if engine == "python":
        from ._session import Session
        return Session
    raise ValueError(f"the HTTP/2 engine must be one of {', '.join(ENGINES)}, not {engine!r}")
