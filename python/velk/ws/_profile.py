"""How a browser opens a WebSocket, read from the "websocket" entry of its
preset: the Upgrade request's header lines in its order and case with its
values, the permessage-deflate offer it makes, and the ClientHello of the
WebSocket's own connection (browsers offer only http/1.1 there)."""
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import _velk
from websockets.datastructures import Headers
from websockets.extensions.base import ClientExtensionFactory
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory
from websockets.headers import build_host, parse_extension
from websockets.http11 import Request
from websockets.client import ClientProtocol
from websockets.uri import WebSocketURI

from .. import presets
from .._context import SSLContext, verifying_client_context
from .._records import fingerprint_from_json_dict
from .._shape import shape

HeaderLines = List[Tuple[str, str]]
Cookies = Union[str, Mapping[str, str], Sequence[Tuple[str, str]], None]

# Lines the connection itself writes: a request's own value would break
# the handshake (the key is checked against the server's answer, the
# extensions and subprotocols against what was offered).
_OWN_LINES = frozenset({"sec-websocket-key", "sec-websocket-extensions", "sec-websocket-protocol",
                        "sec-websocket-version", "upgrade", "connection"})


def _with_presets() -> str:
    return ", ".join(n for n in presets.names() if "websocket" in presets.shared_info(n))


def origin_of(uri: WebSocketURI) -> str:
    """The origin of a page served from the WebSocket's own host:
    https://host[:port] for wss, http://host[:port] for ws."""
    return ("https://" if uri.secure else "http://") + build_host(uri.host, uri.port, uri.secure)


def _site(host: str) -> str:
    """The host's last two labels: the registrable domain for most names
    (there is no public suffix list here); an address is its own site."""
    if host.startswith("[") or host.replace(".", "").isdigit():
        return host
    return ".".join(host.rsplit(".", 2)[-2:])


def fetch_site(uri: WebSocketURI, origin: str) -> str:
    """Sec-Fetch-Site for a WebSocket to |uri| opened by a page of |origin|."""
    if origin == origin_of(uri):
        return "same-origin"
    scheme, _, rest = origin.partition("://")
    host = rest.split("/")[0].rsplit(":", 1)[0] if not rest.startswith("[") else rest.split("]")[0] + "]"
    if scheme == ("https" if uri.secure else "http") and _site(host.lower()) == _site(uri.host.lower()):
        return "same-site"
    return "cross-site"


def cookie_line(cookies: Cookies) -> Optional[str]:
    """One Cookie value from a string, a mapping or (name, value) pairs."""
    if cookies is None:
        return None
    if isinstance(cookies, str):
        return cookies.strip() or None
    pairs = cookies.items() if isinstance(cookies, Mapping) else cookies
    text = "; ".join(f"{name}={value}" for name, value in pairs)
    return text or None


class Profile:
    """One browser's way of opening a WebSocket (``velk.presets`` entry
    "websocket")."""

    def __init__(self, preset: str = "chromium") -> None:
        info = presets.shared_info(preset)
        entry: Optional[Dict[str, Any]] = info.get("websocket")
        if entry is None:
            raise ValueError(f"preset {info['name']!r} has no WebSocket profile; presets with one: {_with_presets()}")
        self.preset = str(info["name"])
        self.alpn: List[str] = list(entry["alpn"])
        self.extensions: Optional[str] = entry["extensions"]
        self.template: List[List[Any]] = entry["headers"]
        # Lines the browser writes only for another site's WebSocket
        # (firefox's Sec-Fetch-Storage-Access).
        self.cross_site_lines: Dict[str, str] = {str(name).lower(): str(value)
                                                 for name, value in entry.get("cross_site_lines", [])}
        self.velk_ja4 = str(entry["velk_ja4"])
        self._record = entry["record"]

    def fingerprint(self) -> _velk.Fingerprint:
        """The record velk sends on a WebSocket's connection: the browser's
        capture of that connection, shaped to what velk can send in the
        preset's exact form."""
        return shape(fingerprint_from_json_dict(self._record), presets.exact(self.preset))[0]

    def ssl_context(self, verify: Any = True, cert: Any = None) -> SSLContext:
        """A client context with the WebSocket connection's ClientHello;
        |verify| True (the system's CAs), False, a CA file, or a
        velk.SSLContext of your own (used as it is)."""
        # The WebSocket connection's own record, laid out exactly as the
        # browser lays out every ClientHello of its own.
        return verifying_client_context(verify, cert, fingerprint_from_json_dict(self._record),
                                        presets.exact(self.preset))

    def extension_factories(self) -> List[ClientExtensionFactory]:
        """Factories that offer what the browser offers and check the
        server's answer against it (permessage-deflate is the one browsers
        offer)."""
        if not self.extensions:
            return []
        factories: List[ClientExtensionFactory] = []
        for name, params in parse_extension(self.extensions):
            if name != "permessage-deflate":
                raise ValueError(f"the preset offers an extension velk cannot run: {name}")
            given = dict(params)
            factories.append(ClientPerMessageDeflateFactory(
                server_no_context_takeover="server_no_context_takeover" in given,
                client_no_context_takeover="client_no_context_takeover" in given,
                server_max_window_bits=_bits(given, "server_max_window_bits"),
                client_max_window_bits=(_bits(given, "client_max_window_bits") or True)
                if "client_max_window_bits" in given else None))
        return factories

    def header_lines(self, uri: WebSocketURI, key: str, *, origin: str, cookies: Cookies,
                     subprotocols: Optional[Sequence[str]], compression: bool,
                     headers: Sequence[Tuple[str, str]]) -> HeaderLines:
        """The Upgrade request's header lines in the browser's order and
        case: its values, the request's own (Host, Origin, Cookie, key,
        subprotocols, Sec-Fetch-Site) at their places, |headers| in place
        of the browser's lines of the same names, and what the browser does
        not send last."""
        own: Dict[str, Tuple[str, str]] = {}
        for name, value in headers:
            if name.lower() in _OWN_LINES:
                raise ValueError(f"the {name} line is the connection's own: use connect()'s arguments")
            if any(c in name + value for c in "\r\n\0") or not name or ":" in name:
                raise ValueError(f"a header line cannot hold CR, LF, NUL or a colon in its name: {name!r}")
            own[name.lower()] = (name, value)
        site = fetch_site(uri, origin)
        filled: Dict[str, Optional[str]] = {
            name: value if site == "cross-site" else None for name, value in self.cross_site_lines.items()}
        filled.update({
            "host": build_host(uri.host, uri.port, uri.secure),
            "origin": origin,
            "cookie": cookie_line(cookies),
            "sec-websocket-key": key,
            "sec-websocket-protocol": ", ".join(subprotocols) if subprotocols else None,
            "sec-websocket-extensions": self.extensions if compression else None,
            "sec-fetch-site": site,
        })
        out: HeaderLines = []
        for name, value in self.template:
            low = name.lower()
            if low in own:
                out.append((name, own.pop(low)[1]))
            elif low in filled:
                if filled[low] is not None:
                    out.append((name, str(filled[low])))
            elif value is not None:
                out.append((name, value))
        out += list(own.values())
        return out


def _bits(params: Dict[str, Optional[str]], name: str) -> Optional[int]:
    value = params.get(name)
    return None if value is None else int(value)


class BrowserProtocol(ClientProtocol):
    """websockets' client protocol with the browser's Upgrade request: the
    key it made, in header lines written by a Profile."""

    def __init__(self, uri: WebSocketURI, lines: Any, **kwargs: Any) -> None:
        super().__init__(uri, **kwargs)
        self._lines = lines

    def connect(self) -> Request:
        headers = Headers()
        for name, value in self._lines(self.key):
            headers[name] = value
        return Request(self.uri.resource_name, headers)
