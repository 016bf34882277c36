"""One HTTP/1.1 client connection without I/O: the browser's request lines
through h11, the response head past informational answers, the body's
pieces, and whether the connection can take another request. The sync and
asyncio transports move the bytes and wait; this is everything else."""
from typing import Any, Optional

import h11
import httpx

from . import _common
from ._profile import Profile


class Exchange:
    """The protocol side of one HTTP/1.1 connection to a server (or, with
    ``via``, to an HTTP proxy taking requests in absolute form)."""

    http2 = False

    def __init__(self, profile: Profile, via: Optional[_common.ProxyRoute] = None) -> None:
        self._profile = profile
        self._via = via
        self._h11 = h11.Connection(h11.CLIENT)
        self._informational = 0
        self._head: Any = None
        self.busy = False
        self.closed = False

    def head(self, request: httpx.Request, kind: str) -> bytes:
        """The request line and the browser's header lines."""
        headers, target = _common.http11_request(self._profile, kind, request, self._via)
        self._informational = 0
        return self._h11.send(h11.Request(method=request.method, target=target, headers=headers)) or b""

    def data(self, chunk: bytes) -> bytes:
        return self._h11.send(h11.Data(data=chunk)) or b""

    def end(self) -> bytes:
        return self._h11.send(h11.EndOfMessage()) or b""

    def next_event(self) -> Any:
        """The next event, or h11.NEED_DATA: then receive() the server's
        next bytes (b"" once it closed)."""
        try:
            return self._h11.next_event()
        except h11.RemoteProtocolError as e:
            raise httpx.RemoteProtocolError(str(e)) from None

    def receive(self, data: bytes) -> None:
        self._h11.receive_data(data)

    def response_head(self, event: Any) -> bool:
        """True once |event| is the response's head (kept for build());
        False for an informational (1xx) answer to pass over."""
        if isinstance(event, h11.InformationalResponse):
            self._informational += 1
            if self._informational > _common.MAX_INFORMATIONAL:
                raise httpx.RemoteProtocolError(f"the server sent more than {_common.MAX_INFORMATIONAL} "
                                                "informational (1xx) responses")
            return False
        if not isinstance(event, h11.Response):
            raise httpx.RemoteProtocolError("the server closed the connection without a response")
        self._head = event
        return True

    def build(self, body: Any) -> httpx.Response:
        """The response whose head response_head() took, with |body| (the
        shell's stream over this connection)."""
        assert self._head is not None
        head, self._head = self._head, None
        return _common.response(head.status_code, list(head.headers), body, b"HTTP/1.1")

    @staticmethod
    def body_piece(event: Any) -> Optional[bytes]:
        """A piece of the body, b"" for an event to pass over, None at its end."""
        if isinstance(event, h11.Data):
            return bytes(event.data)
        if isinstance(event, (h11.EndOfMessage, h11.ConnectionClosed)):
            return None
        return b""

    def reusable(self) -> bool:
        """After the body: ready for the next request (True), or to be closed."""
        if self._h11.our_state is h11.DONE and self._h11.their_state is h11.DONE:
            self._h11.start_next_cycle()
            self.busy = False
            return True
        return False

    def mark_closed(self) -> None:
        self.closed = True
        self.busy = False

    def is_closed(self) -> bool:
        return self.closed

