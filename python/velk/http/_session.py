"""One HTTP/2 client connection without I/O: the h2 package's state machine
made to start as the browser does (its SETTINGS in its order, its window
increments, its first stream id, its HEADERS priorities) and to give back
received data as the browser does (window updates once half a window is
consumed). The transports move the bytes and wait."""
import random
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import httpx

from ._profile import Header, Profile, urgency
from ._streams import DEFAULT_MAX_HEADER_LIST, KNOWN_SETTINGS, PREFACE, STATUS, Stream, StreamFailed, StreamTable, \
    check_fields, error_name

_GOAWAY = 0x7


class _Connection(h2.connection.H2Connection):
    """h2's connection, less the text of every received frame: h2 formats
    each one (a hex dump of a DATA frame's payload) for its trace log before
    it looks at the frame, whether anything logs it or not (our config keeps
    h2's logger that drops everything), about a fifth of a download's time.
    Each received frame takes a subclass of its own type whose repr is its
    name and stream; h2 dispatches on the frame's exact class, so the
    subclasses go into its table beside their bases."""

    def __init__(self, config: h2.config.H2Configuration) -> None:
        super().__init__(config)
        table: Dict[Any, Any] = self._frame_dispatch_table
        table.update({_quiet(base): handler for base, handler in list(table.items())})

    def _receive_frame(self, frame: Any) -> Any:
        quiet = _QUIET.get(frame.__class__)
        if quiet is not None:
            frame.__class__ = quiet
        return super()._receive_frame(frame)


def _quiet_repr(frame: Any) -> str:
    return f"{type(frame).__name__}(stream_id={frame.stream_id})"


_QUIET: Dict[Any, Any] = {}


def _quiet(base: Any) -> Any:
    """|base|'s quiet subclass (same name, same behaviour but repr)."""
    if base not in _QUIET:
        _QUIET[base] = type(base.__name__, (base,), {"__repr__": _quiet_repr, "__module__": __name__})
    return _QUIET[base]


def _settings_frame(settings: Sequence[Tuple[int, int]]) -> bytes:
    payload = b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big") for k, v in settings)
    return len(payload).to_bytes(3, "big") + b"\x04\x00\x00\x00\x00\x00" + payload


class Session(StreamTable):
    def __init__(self, profile: Profile, rng: Any = random) -> None:
        self.profile = profile
        # Outbound headers are checked by check_fields before h2 sees them:
        # h2's own checks run while it encodes (a refusal half way leaves the
        # header table out of step with the server's) and cost more than
        # the encoding.
        config = h2.config.H2Configuration(client_side=True, header_encoding=None, validate_outbound_headers=False,
                                           normalize_outbound_headers=False, validate_inbound_headers=True)
        self._conn = _Connection(config)
        self._rng = rng
        self.streams: Dict[int, Stream] = {}
        self._next_id = profile.first_stream_id
        self._connection_unacked = 0
        self.goaway: Optional[StreamFailed] = None  # set once the server said goodbye
        self._frame_header = bytearray()  # where the server's frames begin and end
        self._frame_left = 0
        self._in_goaway = False
        self.broken: Optional[StreamFailed] = None

    def preface(self) -> bytes:
        """The connection's first bytes: the preface, the browser's
        SETTINGS in its order and its connection WINDOW_UPDATE."""
        conn = self._conn
        local = {k: v for k, v in self.profile.settings if k in KNOWN_SETTINGS}
        conn.local_settings = h2.settings.Settings(client=True, initial_values=local)  # type: ignore[arg-type]
        conn.initiate_connection()
        conn.data_to_send()  # h2's own SETTINGS frame: ours goes instead
        # h2 takes these from its settings when it is made, and treats the
        # preface's settings as in force from the start: the decoder must
        # expect what we announced.
        settings = conn.local_settings
        conn.max_inbound_frame_size = settings.max_frame_size
        conn.decoder.max_allowed_table_size = settings.header_table_size
        conn.decoder.max_header_list_size = local.get(6, DEFAULT_MAX_HEADER_LIST)
        out = PREFACE + _settings_frame(self.profile.preface_settings(self._rng))
        if self.profile.connection_window_update:
            conn.increment_flow_control_window(self.profile.connection_window_update)
        return out + conn.data_to_send()

    # -- requests

    def can_open(self) -> bool:
        conn = self._conn
        return (self.goaway is None and self.broken is None and self._next_id < (1 << 31)
                and conn.open_outbound_streams < conn.remote_settings.max_concurrent_streams)

    def open(self, kind: str, headers: List[Header], end_stream: bool) -> Stream:
        """Sends a request's HEADERS with the browser's priority."""
        request_urgency = urgency(headers)
        fields = self.profile.priority(kind, request_urgency)
        depends_on = self._parent(request_urgency) if fields["exclusive"] else fields["depends_on"]
        check_fields(headers)
        # Taken once the fields pass: a refused request uses up no id.
        stream_id = self._next_id
        self._next_id += 2
        try:
            self._conn.send_headers(stream_id, headers, end_stream=end_stream, priority_weight=fields["weight"],
                                    priority_depends_on=depends_on, priority_exclusive=bool(fields["exclusive"]))
        except h2.exceptions.ProtocolError as e:
            # h2 checks while it encodes: the header table may hold part of
            # the refused block, so the connection can no longer be used.
            self.fail(f"HTTP/2 protocol error: {e}")
            raise httpx.LocalProtocolError(f"the request cannot be sent over HTTP/2: {e}") from None
        stream = Stream(stream_id, request_urgency)
        self.streams[stream_id] = stream
        if self.profile.stream_window_update:
            self._conn.increment_flow_control_window(self.profile.stream_window_update, stream_id=stream_id)
        return stream

    def send_window(self, stream: Stream) -> int:
        return min(self._conn.local_flow_control_window(stream.id), self._conn.max_outbound_frame_size)

    def send_data(self, stream: Stream, data: bytes) -> None:
        self._conn.send_data(stream.id, data)

    def end_request(self, stream: Stream) -> None:
        self._conn.end_stream(stream.id)

    def _window_update(self, stream_id: int, increment: int) -> None:
        self._conn.increment_flow_control_window(increment, stream_id=stream_id or None)

    def close_stream(self, stream: Stream) -> None:
        """The reader is done with the stream: cancel what is still coming."""
        if self.streams.pop(stream.id, None) is None:
            return
        if not stream.ended and stream.error is None and self.broken is None:
            try:
                self._conn.reset_stream(stream.id, h2.errors.ErrorCodes.CANCEL)
            except h2.exceptions.H2Error:
                pass
        pending = sum(len(chunk) for chunk in stream.chunks)
        stream.chunks.clear()
        if pending:
            self.consumed(stream, pending)

    def close(self) -> bytes:
        if self.broken is None:
            try:
                self._conn.close_connection()
            except h2.exceptions.H2Error:
                pass
        return self._conn.data_to_send()

    # -- what the server sent

    def receive(self, data: bytes) -> List[Stream]:
        """Feeds the server's bytes; returns the streams that have news."""
        touched: List[Stream] = []
        for piece in self._cut_after_goaway(data):
            try:
                events = self._conn.receive_data(piece)
            except h2.exceptions.ProtocolError as e:
                self.fail(f"HTTP/2 protocol error: {e}")
                return list(self.streams.values())
            self._dispatch(events, touched)
        return touched

    def _cut_after_goaway(self, data: bytes) -> List[bytes]:
        """|data| in pieces that end after each GOAWAY frame. h2 closes the
        connection when it reads GOAWAY and then refuses every frame, also
        the rest of the responses the server still owes (those at or below
        its last stream id); between the pieces the connection is put back
        open (no new stream starts on it: can_open() looks at goaway)."""
        pieces = []
        start = at = 0
        end = len(data)
        while at < end:
            if self._frame_left:
                step = min(self._frame_left, end - at)
                at += step
                self._frame_left -= step
            else:
                take = min(9 - len(self._frame_header), end - at)
                self._frame_header += data[at:at + take]
                at += take
                if len(self._frame_header) < 9:
                    break
                self._frame_left = int.from_bytes(self._frame_header[:3], "big")
                self._in_goaway = self._frame_header[3] == _GOAWAY
                self._frame_header.clear()
            if self._in_goaway and not self._frame_left:
                pieces.append(data[start:at])
                start = at
                self._in_goaway = False
        if start < end:
            pieces.append(data[start:])
        return pieces

    def _dispatch(self, events: List[Any], touched: List[Stream]) -> None:
        for event in events:
            stream = self.streams.get(getattr(event, "stream_id", 0) or 0)
            if isinstance(event, h2.events.ResponseReceived) and stream is not None:
                stream.headers = [(bytes(k), bytes(v)) for k, v in event.headers]
                status = dict(stream.headers).get(b":status", b"")
                if not STATUS.fullmatch(status):
                    stream.error = StreamFailed(f"the server sent a malformed :status {status[:20]!r}")
                    self._reset(stream)
                    touched.append(stream)
                    continue
                stream.status = int(status)
                if event.stream_ended is not None:
                    stream.ended = True
            elif isinstance(event, h2.events.DataReceived):
                if stream is None:
                    self._conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    continue
                if event.data:
                    stream.chunks.append(event.data)
                padding = event.flow_controlled_length - len(event.data)
                if padding:
                    self.consumed(stream, padding)
                if event.stream_ended is not None:
                    stream.ended = True
            elif isinstance(event, (h2.events.StreamEnded, h2.events.TrailersReceived)) and stream is not None:
                stream.ended = True
            elif isinstance(event, h2.events.StreamReset) and stream is not None:
                code = error_name(event.error_code)
                refused = event.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
                stream.error = StreamFailed(f"the server reset the stream ({code})", retry=refused)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self._goaway(event)
                self._conn.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
                touched.extend(self.streams.values())
                continue
            elif isinstance(event, h2.events.WindowUpdated):
                touched.extend(self.streams.values() if event.stream_id == 0 else ([stream] if stream else []))
                continue
            else:
                continue
            if stream is not None:
                touched.append(stream)

    def _reset(self, stream: Stream) -> None:
        try:
            self._conn.reset_stream(stream.id, h2.errors.ErrorCodes.PROTOCOL_ERROR)
        except h2.exceptions.H2Error:
            pass

    def _goaway(self, event: Any) -> None:
        code = error_name(event.error_code)
        last = event.last_stream_id if event.last_stream_id is not None else (1 << 31)
        self.goaway = StreamFailed(f"the server closed the connection (GOAWAY, {code})")
        for stream in self.streams.values():
            if stream.id > last and stream.error is None and not stream.ended:
                stream.error = StreamFailed("the server closed the connection before processing the request "
                                            f"(GOAWAY, {code})", retry=True)

    def data_to_send(self) -> bytes:
        return self._conn.data_to_send()
