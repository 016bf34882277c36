"""How a browser makes its requests, read from the "http2" and "http1"
entries of its preset: the SETTINGS of its HTTP/2 preface in order, its
window increments, its first stream id, the order of its pseudo-headers,
and per kind of request (navigation, subresource, fetch) its headers in
order with their values, where cookie, referer, origin and a body's headers
go, and the priority of its HEADERS frames; over HTTP/1.1 its header lines
per kind, names in its case."""
import functools
import random
import re
from typing import Any, Dict, FrozenSet, Iterable, List, Optional, Sequence, Tuple

from .. import presets

KINDS = ("navigation", "subresource", "fetch")
Header = Tuple[bytes, bytes]

# What never goes into an HTTP/2 request (RFC 9113, 8.2.2), and Host, which
# becomes :authority.
_CONNECTION_HEADERS: FrozenSet[str] = frozenset({"host", "connection", "keep-alive", "proxy-connection",
                                                 "transfer-encoding", "upgrade"})
_DECODINGS = frozenset({"gzip", "deflate", "br", "zstd"})
_URGENCY = re.compile(r"(?:^|,)\s*u=([0-7])\b")
_DEFAULT_URGENCY = 3  # RFC 9218


def _is_httpx_default(name: str, value: str) -> bool:
    """True for the values httpx.Client puts on every request: the browser's
    own take their place."""
    if name == "user-agent":
        return value.startswith("python-httpx/")
    if name == "accept":
        return value == "*/*"
    if name == "connection":
        return value == "keep-alive"  # the browser's own line, where it writes one
    if name == "accept-encoding":
        tokens = [token.strip() for token in value.split(",")]
        return tokens[:2] == ["gzip", "deflate"] and set(tokens) <= _DECODINGS
    return False


def urgency(headers: Iterable[Header]) -> int:
    for name, value in headers:
        if name == b"priority":
            found = _URGENCY.search(value.decode("latin-1"))
            if found:
                return int(found.group(1))
    return _DEFAULT_URGENCY


def chromium_weight(urgency: int) -> int:
    """Chromium's HEADERS weight for a request of this urgency (its mapping
    of priorities 0..7 onto weights 256..1)."""
    return int(255.9 / 7 * (7 - urgency)) + 1


# The regular headers made of a request's fields, by preset, kind and
# fields; at most this many sets kept.
_REGULAR_KEPT = 256
_REGULAR_MADE: Dict[Tuple[str, str, Tuple[Tuple[bytes, bytes], ...]], List[Header]] = {}


class Profile:
    """One browser's way of making requests. ``grease_setting`` adds the reserved
    setting id some Chrome builds send last in their preface (None: as the
    preset says)."""

    def __init__(self, preset: str = "chromium", *, grease_setting: Optional[bool] = None) -> None:
        read = _read_preset(preset)
        self.preset: str = read["preset"]
        self.settings: List[Tuple[int, int]] = list(read["settings"])
        self.grease_setting = read["grease_setting"] if grease_setting is None else grease_setting
        self.connection_window_update: Optional[int] = read["connection_window_update"]
        self.stream_window_update: Optional[int] = read["stream_window_update"]
        self.first_stream_id: int = read["first_stream_id"]
        self.pseudo_header_order: List[str] = list(read["pseudo_header_order"])
        self.split_cookies: bool = read["split_cookies"]
        self.akamai: str = read["akamai"]
        self._requests: Dict[str, Dict[str, Any]] = read["requests"]
        self._http1: Dict[str, Any] = read["http1"]
        self._proxy: Dict[str, Any] = read["proxy"]
        self.stream_window: int = read["stream_window"]
        self.connection_window: int = read["connection_window"]
        # What every request of a kind reuses: its template with the bytes
        # it sends, and the urgency of its own priority header.
        self._prepared, self._urgency = read["prepared"]

    def preface_settings(self, rng: Any = random) -> List[Tuple[int, int]]:
        """The SETTINGS of the preface in the browser's order."""
        if not self.grease_setting:
            return list(self.settings)
        grease_id = 0x0A0A + 0x1010 * rng.randrange(16)
        return [*self.settings, (grease_id, rng.randrange(1 << 32))]

    def priority(self, kind: str, request_urgency: int) -> Dict[str, int]:
        """The HEADERS priority fields of a request of this kind: the
        browser's weight, or for an exclusive (chromium) profile the weight
        of the request's own urgency."""
        captured = self._request(kind)["priority"]
        weight = int(captured["weight"])
        if captured["exclusive"] and request_urgency != self._urgency[kind]:
            weight = chromium_weight(request_urgency)
        return {"exclusive": int(captured["exclusive"]), "depends_on": int(captured["depends_on"]), "weight": weight}

    def _request(self, kind: str) -> Dict[str, Any]:
        try:
            return self._requests[kind]
        except KeyError:
            raise ValueError(f"no request kind {kind!r}; kinds: {', '.join(KINDS)}") from None

    def headers(self, kind: str, method: str, scheme: str, authority: str, path: str,
                given: Sequence[Tuple[str, str]]) -> List[Header]:
        """The HTTP/2 request's header list in the browser's order:
        pseudo-headers, then the template of |kind| with the request's own
        values taking the place of the browser's, cookies split (or joined)
        as the browser sends them, and what the template does not know last,
        in the request's order. httpx's default User-Agent, Accept and
        Accept-Encoding give way to the browser's."""
        return self._pseudo(method, scheme, authority, path) + self._regular(kind, given)

    def _headers_of_raw(self, kind: str, method: str, scheme: str, authority: str, path: str,
                        given: Sequence[Tuple[bytes, bytes]]) -> List[Header]:
        """headers() for the request's raw fields. Clients send the same
        fields request after request (their defaults, their cookies): what
        they make is kept (per preset, which alone decides it) for the next
        request with the same."""
        key = (self.preset, kind, tuple(given))
        regular = _REGULAR_MADE.get(key)
        if regular is None:
            regular = self._regular(kind, [(name.decode("latin-1"), value.decode("latin-1")) for name, value in given])
            if len(_REGULAR_MADE) >= _REGULAR_KEPT:
                _REGULAR_MADE.clear()
            _REGULAR_MADE[key] = regular
        return self._pseudo(method, scheme, authority, path) + regular

    def _pseudo(self, method: str, scheme: str, authority: str, path: str) -> List[Header]:
        pseudo = {":method": method, ":scheme": scheme, ":authority": authority, ":path": path}
        return [(name.encode(), pseudo[name].encode("latin-1")) for name in self.pseudo_header_order]

    def _regular(self, kind: str, given: Sequence[Tuple[str, str]]) -> List[Header]:
        own = _own_headers(given, drop=_CONNECTION_HEADERS, keep_case=False)
        te = own.get("te")
        if te is not None and [value.strip().lower() for value in te[1]] != ["trailers"]:
            del own["te"]
        self._request(kind)  # the error for an unknown kind
        return _fill(self._prepared[kind], own, split_cookies=self.split_cookies)

    def http11_headers(self, kind: str, authority: str, given: Sequence[Tuple[str, str]],
                       through_proxy: bool = False) -> List[Header]:
        """The HTTP/1.1 request's header lines as the browser writes them:
        its order and the case of its names, Host and one Cookie line at its
        places; ``through_proxy``: as it writes them to an HTTP proxy in
        absolute form (its connection header as captured)."""
        own = _own_headers(given, drop=frozenset(), keep_case=True)
        own["host"] = own.get("host") or ("Host", [authority])
        self._request(kind)  # the same kinds, and the same error for others
        template = self._http1["requests"][kind]["headers"]
        if through_proxy:
            template = self._through_proxy(template)
        return _fill(_prepare(template), own, split_cookies=False)

    def _through_proxy(self, template: List[List[Any]]) -> List[List[Any]]:
        """|template| as the browser wrote it to a proxy for an http://
        page: its connection lines (chromium's Proxy-Connection, firefox's
        Connection) at the place of Connection, and its Accept-Encoding
        (no br nor zstd over plain HTTP)."""
        captured = self._proxy.get("absolute_form", {}).get("headers")
        if not captured:
            return template
        lines = [[name, value] for name, value in captured if name.lower() in ("connection", "proxy-connection")]
        encodings = [value for name, value in captured if name.lower() == "accept-encoding"]
        out: List[List[Any]] = []
        for name, value in template:
            if name.lower() == "connection":
                out += lines
            elif name.lower() == "accept-encoding" and encodings:
                out.append([name, encodings[0]])
            else:
                out.append([name, value])
        return out

    def connect_headers(self, host: str, port: int) -> List[Tuple[str, str]]:
        """The CONNECT request's header lines as the browser writes them
        (the target's authority in its places); Host alone for a preset
        without a captured proxy profile."""
        target = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        captured = self._proxy.get("connect", {}).get("headers")
        if not captured:
            return [("Host", target)]
        return [(str(name), target if value is None else str(value)) for name, value in captured]


def _own_headers(given: Sequence[Tuple[str, str]], drop: FrozenSet[str],
                 keep_case: bool) -> Dict[str, Tuple[str, List[str]]]:
    """The request's headers by lowercase name (with the name as given, or
    lowercase as HTTP/2 needs), less httpx's defaults and |drop|."""
    own: Dict[str, Tuple[str, List[str]]] = {}
    for name, value in given:
        key = name.lower()
        if key in drop or _is_httpx_default(key, value):
            continue
        own.setdefault(key, (name if keep_case else key, []))[1].append(value)
    return own


Prepared = List[Tuple[str, str, Optional[Header]]]


def _prepared_requests(requests: Dict[str, Dict[str, Any]]) -> Tuple[Dict[str, Prepared], Dict[str, int]]:
    """Per kind of request of an HTTP/2 entry's |requests|, its prepared
    template and the urgency of its own priority header."""
    prepared = {kind: _prepare(request["headers"]) for kind, request in requests.items()}
    urgencies = {kind: urgency([(name.encode(), value.encode()) for name, value in request["headers"]
                                if name == "priority" and value is not None])
                 for kind, request in requests.items()}
    return prepared, urgencies


@functools.lru_cache(maxsize=64)
def _read_preset(preset: str) -> Dict[str, Any]:
    """What a Profile takes from |preset| (a name as Profile takes it),
    read once: a transport, and so a Profile, is made per client (reading
    the entry took a third of making a transport). Shared: never changed;
    a Profile copies the lists it exposes."""
    info = presets.shared_info(preset)
    entry: Optional[Dict[str, Any]] = info.get("http2")
    if entry is None or "http1" not in info:
        raise ValueError(f"preset {info['name']!r} has no HTTP/2 profile; presets with one: "
                         f"{', '.join(n for n in presets.names() if 'http2' in presets.shared_info(n))}")
    name = str(info["name"])
    settings = tuple((int(k), int(v)) for k, v in entry["settings"])
    initial_window = dict(settings).get(4, 65535)
    return {
        "preset": name,
        "settings": settings,
        "grease_setting": bool(entry.get("grease_setting")),
        "connection_window_update": entry["connection_window_update"],
        "stream_window_update": entry["stream_window_update"],
        "first_stream_id": int(entry["first_stream_id"]),
        "pseudo_header_order": tuple(entry["pseudo_header_order"]),
        "split_cookies": bool(entry["split_cookies"]),
        "akamai": str(entry["akamai"]),
        "requests": entry["requests"],
        "http1": info["http1"],
        "proxy": info.get("proxy", {}),
        "stream_window": initial_window + (entry["stream_window_update"] or 0),
        "connection_window": 65535 + (entry["connection_window_update"] or 0),
        "prepared": _prepared_requests(entry["requests"]),
    }


def _prepare(template: List[List[Any]]) -> Prepared:
    """|template|'s places: name, lowercase name, and the field sent when
    the request has none of its own (None: the place waits for the
    request's)."""
    return [(name, name.lower(), None if value is None else (name.encode(), value.encode("latin-1")))
            for name, value in template]


def _fill(template: Prepared, own: Dict[str, Tuple[str, List[str]]], split_cookies: bool) -> List[Header]:
    """|template|'s headers in order, each with the request's own values if
    it has them (under the template's name) or else the browser's; a place
    without a value is filled only by the request; then the request's other
    headers in its order."""
    out: List[Header] = []
    for name, key, field in template:
        mine = own.pop(key, None)
        if mine is not None:
            out += _fields(name, mine[1], split_cookies)
        elif field is not None:
            out.append(field)
    for key, (name, values) in own.items():
        out += _fields(name if key != "cookie" else "cookie", values, split_cookies)
    return out


def _fields(name: str, values: List[str], split_cookies: bool) -> List[Header]:
    raw_name = name.encode("latin-1")
    if name.lower() != "cookie":
        return [(raw_name, value.encode("latin-1")) for value in values]
    crumbs = [crumb.strip() for value in values for crumb in value.split(";") if crumb.strip()]
    if split_cookies:
        return [(raw_name, crumb.encode("latin-1")) for crumb in crumbs]
    return [(raw_name, "; ".join(crumbs).encode("latin-1"))] if crumbs else []
