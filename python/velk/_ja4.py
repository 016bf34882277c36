"""The published JA4 of a raw ClientHello (FoxIO's JA4 definition, TLS over
TCP), computed from the bytes, where the server name's presence, the
highest offered version and the ALPN bytes are known. A record's own
``Fingerprint.ja4_string()`` keeps none of these and follows a fixed rule
set instead; the two agree on hellos that send SNI, TLS 1.3 and an
alphanumeric ALPN value.

``ja4(raw)`` is the fingerprint; ``ja4_r(raw)`` its raw form (sorted cipher
suites, sorted extensions, signature schemes in order, unhashed), which
shows why two hellos differ."""
import hashlib
import struct
from typing import List, NamedTuple, Optional, Tuple

JA4_VERSION = "JA4 (FoxIO, TLS over TCP), as published in 2024"

_VERSIONS = {0x0304: "13", 0x0303: "12", 0x0302: "11", 0x0301: "10", 0x0300: "s3", 0x0002: "s2",
             0xFEFF: "d1", 0xFEFD: "d2", 0xFEFC: "d3"}
_SNI, _ALPN, _SIGNATURE_ALGORITHMS, _SUPPORTED_VERSIONS = 0x0000, 0x0010, 0x000D, 0x002B


_GREASE = frozenset(0x0A0A + 0x1010 * i for i in range(16))
_HEX4: List[str] = []  # "0000" ... "ffff", made on first use


def _is_grease(value: int) -> bool:
    return value in _GREASE


def _hex_list(values: List[int]) -> str:
    if not _HEX4:
        _HEX4.extend(f"{i:04x}" for i in range(1 << 16))
    return ",".join(map(_HEX4.__getitem__, values))


class Hello(NamedTuple):
    """What JA4 reads from a ClientHello."""
    version: int  # the legacy client_version
    ciphers: List[int]
    extensions: List[int]  # in order, GREASE left out
    supported_versions: List[int]
    signature_algorithms: List[int]
    alpn_first: Optional[bytes]  # the first ALPN value
    server_name: Optional[str]  # the first host name of server_name
    alpn: List[str]  # every ALPN value


def _u16s(data: bytes, start: int, end: int) -> List[int]:
    """The big-endian 16-bit values in data[start:end], GREASE left out."""
    if end > len(data) or (end - start) % 2:
        raise ValueError("truncated ClientHello")
    return [v for v in struct.unpack_from(f">{(end - start) // 2}H", data, start) if v not in _GREASE]


def _length(data: bytes, at: int, size: int) -> int:
    if at + size > len(data):
        raise ValueError("truncated ClientHello")
    return int.from_bytes(data[at:at + size], "big")


def parse_hello(raw: bytes) -> Hello:
    """Reads a ClientHello given as a TLS record or as the bare handshake
    message. Index arithmetic rather than a cursor object: inspect runs it
    once per hello in captures of many thousands."""
    data = bytes(raw)
    if data[:1] == b"\x16":
        data = data[5:5 + _length(data, 3, 2)]
    if data[:1] != b"\x01":
        raise ValueError("not a ClientHello")
    end = 4 + _length(data, 1, 3)
    if end > len(data):
        raise ValueError("truncated ClientHello")
    version = _length(data, 4, 2)
    at = 6 + 32
    at += 1 + _length(data, at, 1)  # session id
    n = _length(data, at, 2)
    ciphers = _u16s(data, at + 2, at + 2 + n)
    at += 2 + n
    at += 1 + _length(data, at, 1)  # compression methods
    extensions: List[int] = []
    supported_versions: List[int] = []
    signature_algorithms: List[int] = []
    alpn_first = None
    alpn: List[str] = []
    server_name = None
    if at < end:
        stop = at + 2 + _length(data, at, 2)
        if stop > end:
            raise ValueError("truncated ClientHello")
        at += 2
        while at < stop:
            if at + 4 > stop:
                raise ValueError("truncated ClientHello")
            kind, size = struct.unpack_from(">HH", data, at)
            body, at = at + 4, at + 4 + size
            if at > stop:
                raise ValueError("truncated ClientHello")
            if kind in _GREASE:
                continue
            extensions.append(kind)
            if kind == _SUPPORTED_VERSIONS and size:
                supported_versions = _u16s(data, body + 1, body + 1 + data[body])
            elif kind == _SIGNATURE_ALGORITHMS and size >= 2:
                signature_algorithms = _u16s(data, body + 2, body + 2 + _length(data, body, 2))
            elif kind == _ALPN and size >= 3:
                alpn_first = data[body + 3:body + 3 + data[body + 2]]
                alpn = _protocols(data, body + 2, at)
            elif kind == _SNI and server_name is None and size >= 5 and data[body + 2] == 0:
                name_size = _length(data, body + 3, 2)
                server_name = data[body + 5:body + 5 + name_size].decode("ascii", "replace")
    return Hello(version, ciphers, extensions, supported_versions, signature_algorithms, alpn_first, server_name,
                 alpn)


def _protocols(data: bytes, at: int, end: int) -> List[str]:
    """Length-prefixed protocol names in data[at:end], as the record keeps them."""
    names = []
    while at < end:
        size = data[at]
        names.append(data[at + 1:at + 1 + size].decode("utf-8", "replace"))
        at += 1 + size
    return names


def _alpn_chars(value: Optional[bytes]) -> str:
    if not value:
        return "00"
    first, last = chr(value[0]), chr(value[-1])
    if first.isascii() and first.isalnum() and last.isascii() and last.isalnum():
        return first + last
    text = value.hex()
    return text[0] + text[-1]


def _prefix(hello: Hello) -> str:
    version = max(hello.supported_versions) if hello.supported_versions else hello.version
    sni = "d" if _SNI in hello.extensions else "i"
    return (f"t{_VERSIONS.get(version, '00')}{sni}{min(len(hello.ciphers), 99):02d}"
            f"{min(len(hello.extensions), 99):02d}{_alpn_chars(hello.alpn_first)}")


def _parts(hello: Hello) -> List[str]:
    ciphers = _hex_list(sorted(hello.ciphers))
    extensions = _hex_list(sorted(e for e in hello.extensions if e not in (_SNI, _ALPN)))
    if hello.signature_algorithms:
        extensions += "_" + _hex_list(hello.signature_algorithms)
    return [ciphers, extensions]


def _hash12(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:12] if text else "000000000000"


def ja4(raw: bytes) -> str:
    """The published JA4 of a ClientHello."""
    return ja4_of(parse_hello(raw))


def ja4_r(raw: bytes) -> str:
    """The raw JA4: the same three parts before hashing."""
    return ja4_r_of(parse_hello(raw))


def ja4_of(hello: Hello) -> str:
    return ja4_and_raw(hello)[0]


def ja4_r_of(hello: Hello) -> str:
    return ja4_and_raw(hello)[1]


def ja4_and_raw(hello: Hello) -> Tuple[str, str]:
    """JA4 and its raw form, from one reading of the hello."""
    prefix = _prefix(hello)
    ciphers, extensions = _parts(hello)
    has_extensions = any(e not in (_SNI, _ALPN) for e in hello.extensions)
    hashed = f"{prefix}_{_hash12(ciphers)}_{_hash12(extensions) if has_extensions else '000000000000'}"
    return hashed, f"{prefix}_{ciphers}_{extensions}"
