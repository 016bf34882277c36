"""What the blocking and asyncio clients share: the arguments of connect()
checked once, the TLS context of the WebSocket's connection, the proxy,
and websockets' sans-I/O protocol writing the browser's Upgrade request."""
from typing import Any, List, Optional, Sequence, Tuple

from websockets.headers import validate_subprotocols
from websockets.typing import Subprotocol
from websockets.uri import WebSocketURI

from . import _tunnel
from ._profile import BrowserProtocol, Cookies, HeaderLines, Profile, origin_of


class Options:
    def __init__(self, uri: WebSocketURI, preset: str, *, origin: Optional[str], cookies: Cookies,
                 headers: Sequence[Tuple[str, str]], subprotocols: Optional[Sequence[str]], compression: bool,
                 verify: Any, cert: Any, proxy: _tunnel.Proxy, trust_env: bool, max_size: Optional[int]) -> None:
        self.uri = uri
        self.profile = Profile(preset)
        self.subprotocols = [Subprotocol(name) for name in subprotocols] if subprotocols else None
        if self.subprotocols is not None:
            validate_subprotocols(self.subprotocols)
        self.compression = bool(compression)
        self.max_size = max_size
        self._origin = origin if origin is not None else origin_of(uri)
        self._cookies = cookies
        self._headers = list(headers)
        # Checked now, so that a bad argument fails before any connection.
        self.lines("x" * 24)
        # The browser's ClientHello also to an https proxy.
        self.ssl_context = self.profile.ssl_context(verify, cert)
        self.proxy = _tunnel.choose(uri, proxy, trust_env)
        self.connect_lines: Optional[List[Tuple[str, str]]] = None
        if isinstance(self.proxy, str):
            self.connect_lines = _tunnel.connect_lines(self.profile.preset, uri.host, uri.port)

    def lines(self, key: str) -> HeaderLines:
        return self.profile.header_lines(self.uri, key, origin=self._origin, cookies=self._cookies,
                                         subprotocols=self.subprotocols, compression=self.compression,
                                         headers=self._headers)

    def protocol(self) -> BrowserProtocol:
        extensions = self.profile.extension_factories() if self.compression else None
        return BrowserProtocol(self.uri, self.lines, extensions=extensions or None,
                               subprotocols=self.subprotocols, max_size=self.max_size)
