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
from typing import List, NamedTuple, Optional

JA4_VERSION = "JA4 (FoxIO, TLS over TCP), as published in 2024"

_VERSIONS = {0x0304: "13", 0x0303: "12", 0x0302: "11", 0x0301: "10", 0x0300: "s3", 0x0002: "s2",
             0xFEFF: "d1", 0xFEFD: "d2", 0xFEFC: "d3"}
_SNI, _ALPN, _SIGNATURE_ALGORITHMS, _SUPPORTED_VERSIONS = 0x0000, 0x0010, 0x000D, 0x002B


def _is_grease(value: int) -> bool:
    return (value & 0x0F0F) == 0x0A0A and (value >> 8) == (value & 0xFF)


class Hello(NamedTuple):
    """What JA4 reads from a ClientHello."""
    version: int  # the legacy client_version
    ciphers: List[int]
    extensions: List[int]  # in order, GREASE left out
    supported_versions: List[int]
    signature_algorithms: List[int]
    alpn_first: Optional[bytes]  # the first ALPN value
    server_name: Optional[str]  # the first host name of server_name


class _Reader:
    """A cursor over bytes that raises ValueError when it runs out."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def take(self, n: int) -> bytes:
        if self.at + n > len(self.data):
            raise ValueError("truncated ClientHello")
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return int.from_bytes(self.take(2), "big")

    def u24(self) -> int:
        return int.from_bytes(self.take(3), "big")

    def vector(self, length_bytes: int) -> "_Reader":
        n = self.u8() if length_bytes == 1 else self.u16()
        return _Reader(self.take(n))

    def empty(self) -> bool:
        return self.at >= len(self.data)


def _u16_list(reader: "_Reader") -> List[int]:
    values = []
    while not reader.empty():
        values.append(reader.u16())
    return values


def parse_hello(raw: bytes) -> Hello:
    """Reads a ClientHello given as a TLS record or as the bare handshake
    message."""
    data = bytes(raw)
    if data[:1] == b"\x16":
        data = _Reader(data[5:]).take(min(len(data) - 5, int.from_bytes(data[3:5], "big")))
    handshake = _Reader(data)
    if handshake.u8() != 1:
        raise ValueError("not a ClientHello")
    body = _Reader(handshake.take(handshake.u24()))
    version = body.u16()
    body.take(32)
    body.vector(1)  # session id
    ciphers = [c for c in _u16_list(body.vector(2)) if not _is_grease(c)]
    body.vector(1)  # compression methods
    extensions: List[int] = []
    supported_versions: List[int] = []
    signature_algorithms: List[int] = []
    alpn_first = None
    server_name = None
    if not body.empty():
        block = body.vector(2)
        while not block.empty():
            kind, ext = block.u16(), block.vector(2)
            if _is_grease(kind):
                continue
            extensions.append(kind)
            if kind == _SUPPORTED_VERSIONS:
                supported_versions = [v for v in _u16_list(ext.vector(1)) if not _is_grease(v)]
            elif kind == _SIGNATURE_ALGORITHMS:
                signature_algorithms = [v for v in _u16_list(ext.vector(2)) if not _is_grease(v)]
            elif kind == _ALPN:
                protocols = ext.vector(2)
                if not protocols.empty():
                    alpn_first = protocols.vector(1).data
            elif kind == _SNI and server_name is None:
                names = ext.vector(2)
                if not names.empty() and names.u8() == 0:
                    server_name = names.vector(2).data.decode("ascii", "replace")
    return Hello(version, ciphers, extensions, supported_versions, signature_algorithms, alpn_first, server_name)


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
    ciphers = ",".join(f"{c:04x}" for c in sorted(hello.ciphers))
    extensions = ",".join(f"{e:04x}" for e in sorted(e for e in hello.extensions if e not in (_SNI, _ALPN)))
    if hello.signature_algorithms:
        extensions += "_" + ",".join(f"{s:04x}" for s in hello.signature_algorithms)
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
    ciphers, extensions = _parts(hello)
    has_extensions = any(e not in (_SNI, _ALPN) for e in hello.extensions)
    return f"{_prefix(hello)}_{_hash12(ciphers)}_{_hash12(extensions) if has_extensions else '000000000000'}"


def ja4_r_of(hello: Hello) -> str:
    return "_".join([_prefix(hello), *_parts(hello)])
