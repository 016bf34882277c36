"""The exact form of a browser's ClientHello: what a ``Fingerprint`` record
leaves to BoringSSL or cannot say, read from the captured bytes.

A ``Fingerprint`` describes what a ClientHello offers; applied alone, BoringSSL
lays it out its own way (its extension permutation, its TLS 1.3 suite order,
its padding) and leaves out what the record's name tables lack. An
``ExactHello`` beside it on a context replays the capture: the record's own
extension order (or BoringSSL's permutation where the browser is BoringSSL),
TLS 1.3 suites and groups as listed, ML-DSA schemes, the signature
algorithms' GREASE at its place, record_size_limit, delegated_credentials,
trust_anchors and the GREASE ECH payload as the browser sizes it. Presets
switch it on; a record set by hand keeps the plain behaviour.
"""
import struct
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

TRUST_ANCHORS = 0xCA34
DELEGATED_CREDENTIALS = 34
SIGNATURE_ALGORITHMS = 13
ECH = 0xFE0D
PADDING = 21
# ech_grease_aead: AES-128-GCM or ChaCha20-Poly1305 at random per connection.
ECH_GREASE_AEAD_RANDOM = 0xFFFF


def _is_grease(value: int) -> bool:
    return (value >> 8) == (value & 0xFF) and (value & 0x0F) == 0x0A


class ExactHello(NamedTuple):
    """How a context lays out a record's ClientHello exactly (see the module)."""
    permute_extensions: bool = True  # BoringSSL's permutation (chromium) or the record's order
    padding: bool = True  # BoringSSL's RFC 7685 padding, or none
    signature_algorithms_grease: Optional[int] = None  # index of a GREASE value in signature_algorithms
    trust_anchors: Optional[bytes] = None  # the trust_anchors ID list
    delegated_credentials: Optional[List[int]] = None  # signature schemes offered for delegated credentials
    ech_grease_aead: int = 0  # HPKE AEAD id of the GREASE ECH extension (0: by hardware; 0xFFFF: random)
    ech_grease_payload_length: int = 0  # its payload length (0: random per connection)

    def to_json_dict(self) -> Dict[str, Any]:
        """The fields as the presets store them (trust anchors in hex)."""
        d = self._asdict()
        d["trust_anchors"] = None if self.trust_anchors is None else self.trust_anchors.hex()
        return d

    @classmethod
    def from_json_dict(cls, d: Dict[str, Any]) -> "ExactHello":
        """The exact form stored in a preset (see ``to_json_dict``)."""
        fields = dict(d)
        if fields.get("trust_anchors") is not None:
            fields["trust_anchors"] = bytes.fromhex(fields["trust_anchors"])
        return cls(**fields)


class Hello(NamedTuple):
    """A ClientHello split into its fields; extensions keep their raw bodies."""
    version: int
    random: bytes
    session_id: bytes
    cipher_suites: List[int]
    compression: bytes
    extensions: List[Tuple[int, bytes]]

    def body(self, ext_type: int) -> Optional[bytes]:
        return next((b for t, b in self.extensions if t == ext_type), None)


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def take(self, n: int) -> bytes:
        if self.at + n > len(self.data):
            raise ValueError("truncated ClientHello")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        value: int = struct.unpack("!H", self.take(2))[0]
        return value

    def vec(self, width: int) -> bytes:
        n = self.u8() if width == 1 else self.u16() if width == 2 else int.from_bytes(self.take(3), "big")
        return self.take(n)

    def done(self) -> bool:
        return self.at == len(self.data)


def _handshake_bytes(raw: bytes) -> bytes:
    """The handshake layer of TLS records (or raw when it is already one)."""
    if raw[:1] != b"\x16":
        return raw
    out, r = b"", _Reader(raw)
    while not r.done():
        if r.u8() != 0x16:
            break
        r.take(2)
        out += r.vec(2)
    return out


def split_client_hello(raw: bytes) -> Hello:
    """The fields of a ClientHello given as TLS records or a handshake message."""
    r = _Reader(_handshake_bytes(raw))
    if r.u8() != 1:
        raise ValueError("not a ClientHello")
    body = _Reader(r.take(int.from_bytes(r.take(3), "big")))
    version, random, session_id = body.u16(), body.take(32), body.vec(1)
    suites = _Reader(body.vec(2))
    cipher_suites = [suites.u16() for _ in range(len(suites.data) // 2)]
    compression = body.vec(1)
    extensions = []
    if not body.done():
        ext = _Reader(body.vec(2))
        while not ext.done():
            extensions.append((ext.u16(), ext.vec(2)))
    return Hello(version, random, session_id, cipher_suites, compression, extensions)


def _u16s(data: bytes) -> List[int]:
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2)]


def ech_grease_shape(body: bytes) -> Tuple[int, int]:
    """(HPKE AEAD id, payload length) of an outer ECH extension body."""
    r = _Reader(body)
    r.u8()  # ClientHelloOuter
    r.u16()  # KDF
    aead = r.u16()
    r.u8()  # config id
    r.vec(2)  # enc
    return aead, len(r.vec(2))


def exact_from_capture(raw: bytes, permute_extensions: bool, ech_aead_random: bool = False) -> ExactHello:
    """The exact form of the captured ClientHello |raw|. |permute_extensions|
    says whether the browser permutes its extensions (chromium, which is
    BoringSSL, and therefore also pads by BoringSSL's rule);
    |ech_aead_random| whether it picks its GREASE ECH AEAD at random for each
    connection (firefox), which one capture cannot show."""
    hello = split_client_hello(raw)
    sigalgs = hello.body(SIGNATURE_ALGORITHMS)
    grease_at = None
    if sigalgs is not None:
        listed = _u16s(sigalgs[2:])
        grease_at = next((i for i, v in enumerate(listed) if _is_grease(v)), None)
    anchors = hello.body(TRUST_ANCHORS)
    dc = hello.body(DELEGATED_CREDENTIALS)
    ech = hello.body(ECH)
    aead, payload = ech_grease_shape(ech) if ech is not None else (0, 0)
    # A browser that permutes (chromium) is BoringSSL: it picks the GREASE ECH
    # AEAD by hardware and its payload length at random per connection, as
    # velk does by default; firefox fixes the length (per host) and picks
    # AES-128-GCM or ChaCha20-Poly1305 at random.
    return ExactHello(
        permute_extensions=permute_extensions,
        padding=permute_extensions or hello.body(PADDING) is not None,
        signature_algorithms_grease=grease_at,
        trust_anchors=None if anchors is None else anchors[2:],
        delegated_credentials=None if dc is None else _u16s(dc[2:]),
        ech_grease_aead=0 if permute_extensions else ECH_GREASE_AEAD_RANDOM if ech_aead_random else aead,
        ech_grease_payload_length=0 if permute_extensions else payload,
    )


def apply_exact(native: Any, exact: Optional[ExactHello]) -> None:
    """Switches the native context's exact form on (or off for None)."""
    if exact is None:
        native.set_exact_hello(False)
    else:
        native.set_exact_hello(True, **exact._asdict())
