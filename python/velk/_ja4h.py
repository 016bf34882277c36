"""JA4H, FoxIO's fingerprint of an HTTP request: method, version, whether a
cookie and a referer are sent, how many other headers, the first language
asked for; then hashes of the other header names in order, of the cookie
names sorted, and of the cookies sorted by name with their values.

``ja4h(method, version, headers)`` takes the request's header list as sent
(an HTTP/2 request's pseudo-headers are left out; its cookie fields count
as one cookie header); ``ja4h_r`` is the same unhashed."""
import hashlib
from typing import List, Sequence, Tuple

_NO_COOKIES = "000000000000"


def _version(version: str) -> str:
    digits = version.upper().replace("HTTP/", "").replace(".", "").strip()
    return (digits + "0")[:2] if digits else "11"


def _language(headers: Sequence[Tuple[str, str]]) -> str:
    for name, value in headers:
        if name.lower() == "accept-language":
            first = value.replace("-", "").replace(";", ",").lower().split(",")[0][:4]
            return first.ljust(4, "0") if first else "0000"
    return "0000"


def _cookies(headers: Sequence[Tuple[str, str]]) -> List[Tuple[str, str]]:
    pairs = []
    for name, value in headers:
        if name.lower() == "cookie":
            for crumb in value.split(";"):
                if "=" in crumb:
                    key, _, val = crumb.partition("=")
                    pairs.append((key.strip(), val.strip()))
    return sorted(pairs, key=lambda pair: pair[0])


def _parts(method: str, version: str, headers: Sequence[Tuple[str, str]]) -> Tuple[str, str, str, str]:
    lowered = [name.lower() for name, _ in headers]
    names = [name for name, _ in headers
             if name and not name.startswith(":") and name.lower() not in ("cookie", "referer")]
    cookie = "c" if "cookie" in lowered else "n"
    referer = "r" if "referer" in lowered else "n"
    head = f"{method.lower()[:2]}{_version(version)}{cookie}{referer}{min(len(names), 99):02d}{_language(headers)}"
    pairs = _cookies(headers)
    return (head, ",".join(names), ",".join(name for name, _ in pairs),
            ",".join(f"{name}={value}" for name, value in pairs))


def _hash(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def ja4h(method: str, version: str, headers: Sequence[Tuple[str, str]]) -> str:
    """The fingerprint, e.g. ``ge20cn15enus_…``: |version| as written
    after "HTTP/" ("1.1", "2")."""
    head, names, cookie_names, cookies = _parts(method, version, headers)
    return "_".join([head, _hash(names), _hash(cookie_names) if cookies else _NO_COOKIES,
                     _hash(cookies) if cookies else _NO_COOKIES])


def ja4h_r(method: str, version: str, headers: Sequence[Tuple[str, str]]) -> str:
    """The fingerprint unhashed: header names in order, cookies sorted."""
    head, names, cookie_names, cookies = _parts(method, version, headers)
    return f"{head}_{names}_" + (f"{cookie_names}_{cookies}" if cookies else "")
