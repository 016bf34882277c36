"""What both HTTP/2 sessions (the h2 package's, _session, and nghttp2's,
_native) share: the streams and what they hold, the connection's failure,
chromium's priority dependency and window refills, and the checks and
names of the protocol. Free of the h2 package, which only the "python"
engine loads."""
import collections
import re
from typing import Any, Deque, Dict, List, Optional

import httpx

from ._profile import Header, Profile

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# The SETTINGS ids both engines know (RFC 9113's and RFC 8441's).
KNOWN_SETTINGS = frozenset({1, 2, 3, 4, 5, 6, 8})
# A decoder limit for peers of a browser that advertises none.
DEFAULT_MAX_HEADER_LIST = 1 << 20
_ERROR_NAMES = ("NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
                "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
                "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED")


class StreamFailed(Exception):
    """The stream ended without a whole response. ``retry`` when the server
    said it never processed the request (GOAWAY above it, REFUSED_STREAM)."""

    def __init__(self, message: str, retry: bool = False) -> None:
        super().__init__(message)
        self.retry = retry


class Stream:
    __slots__ = ("id", "urgency", "status", "headers", "chunks", "ended", "error", "unacked", "waiter", "collecting")

    def __init__(self, stream_id: int, request_urgency: int) -> None:
        self.id = stream_id
        self.urgency = request_urgency
        self.status: Optional[int] = None
        self.headers: List[Header] = []
        self.chunks: Deque[bytes] = collections.deque()
        self.ended = False
        self.error: Optional[StreamFailed] = None
        self.unacked = 0  # consumed bytes not yet given back by WINDOW_UPDATE
        self.waiter: Any = None  # the transport's wake-up for whoever reads this stream
        self.collecting = False  # the body goes into one piece as it comes (NativeSession.collect)


class StreamTable:
    """What both HTTP/2 sessions (this one and _native's) keep of their
    streams: the open ones, the connection's failure, and chromium's
    priority dependency."""

    streams: Dict[int, Stream]
    broken: Optional[StreamFailed]
    profile: Profile
    _connection_unacked: int

    def _window_update(self, stream_id: int, increment: int) -> None:
        """Sends a WINDOW_UPDATE (stream 0: the connection's)."""
        raise NotImplementedError

    def consumed(self, stream: Stream, size: int) -> None:
        """The reader took |size| bytes: give them back once half a window
        is taken, as the browsers do."""
        self._connection_consumed(size)
        stream.unacked += size
        if stream.unacked >= self.profile.stream_window // 2 and not stream.ended:
            if stream.id in self.streams:
                self._window_update(stream.id, stream.unacked)
            stream.unacked = 0

    def take_whole(self, stream: Stream) -> Optional[bytes]:
        """The whole body when all of it is in, in one piece; else None."""
        if not stream.ended or stream.error is not None:
            return None
        chunks = stream.chunks
        body = chunks.popleft() if len(chunks) == 1 else b"".join(chunks)
        chunks.clear()
        if body:
            self.consumed(stream, len(body))
        return body

    def collect(self, stream: Stream) -> bool:
        """Whether the stream's body now goes into one piece as it comes
        (the engine can, the server gave its length)."""
        return False

    def collected(self, stream: Stream) -> Optional[bytes]:
        """The collected body once the stream ended, or None if it is not
        whole; the stream is collected no more."""
        return None

    def _connection_consumed(self, size: int) -> None:
        self._connection_unacked += size
        if self._connection_unacked >= self.profile.connection_window // 2:
            self._window_update(0, self._connection_unacked)
            self._connection_unacked = 0

    def _parent(self, request_urgency: int) -> int:
        """Chromium's dependency: the newest open stream of the same
        urgency, else of the nearest more urgent one; else the root."""
        best: Optional[Stream] = None
        for stream in self.streams.values():
            if stream.urgency <= request_urgency and not stream.ended and stream.error is None:
                if best is None or stream.urgency >= best.urgency:
                    best = stream
        return 0 if best is None else best.id

    def fail(self, message: str) -> None:
        """The connection is gone: every unfinished stream fails."""
        if self.broken is None:
            self.broken = StreamFailed(message)
        for stream in self.streams.values():
            if stream.error is None and not stream.ended:
                stream.error = StreamFailed(message)

    @property
    def idle(self) -> bool:
        return not self.streams


_FORBIDDEN = re.compile(rb"[\x00\r\n]")
STATUS = re.compile(rb"[1-9][0-9][0-9]")


def content_length(headers: List[Header]) -> Optional[int]:
    """The one content-length the headers give, else None."""
    found = None
    for name, value in headers:
        if name == b"content-length":
            if found is not None or not value.isdigit() or len(value) > 18:
                return None
            found = int(value)
    return found


def check_fields(headers: List[Header]) -> None:
    """The header checks h2 would make while it encodes (it makes them too
    late, and slowly: see Session.__init__). The profile has already left
    out connection-specific headers and put the pseudo-headers first."""
    regular = False
    for name, value in headers:
        pseudo = name[:1] == b":"
        regular = regular or not pseudo
        if not name or name != name.lower() or (pseudo and regular) or _FORBIDDEN.search(name) \
                or _FORBIDDEN.search(value):
            raise httpx.LocalProtocolError(f"the request cannot be sent over HTTP/2: header {name!r}: {value!r}")


def error_name(code: Any) -> str:
    """An RFC 9113 error code's name."""
    return _ERROR_NAMES[code] if isinstance(code, int) and 0 <= code < len(_ERROR_NAMES) else f"error {code}"
