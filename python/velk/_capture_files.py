"""ClientHellos in files: a raw ClientHello (TLS record or handshake
message), or every ClientHello in a .pcap or .pcapng capture, read with
dpkt. TCP streams are reassembled from the client's segments (split,
reordered and retransmitted segments; IPv4 and IPv6), so a ClientHello
spread over several segments is read whole."""
import socket
import struct
from typing import Any, Dict, Iterator, NamedTuple, Optional, Tuple

_PCAP_MAGICS = {b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"}
_PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"
_MAX_HELLO = 1 << 16  # bytes a flow may buffer before it is given up


class Found(NamedTuple):
    """One ClientHello and where it was seen (time and addresses for pcaps)."""
    raw: bytes  # the TLS record(s) holding the ClientHello
    time: Optional[float]
    src: Optional[str]
    dst: Optional[str]


def hello_bytes(stream: bytes) -> Optional[bytes]:
    """The TLS records at the start of |stream| that hold a whole ClientHello,
    or None while more bytes are needed. ValueError if it is no ClientHello."""
    if len(stream) >= 1 and stream[0] != 0x16:
        raise ValueError("not a TLS handshake record")
    handshake, at = b"", 0
    while True:
        if len(stream) < at + 5:
            return None
        if stream[at] != 0x16:
            raise ValueError("handshake interrupted by another record type")
        end = at + 5 + int.from_bytes(stream[at + 3:at + 5], "big")
        if len(stream) < end:
            return None
        handshake += stream[at + 5:end]
        at = end
        if len(handshake) >= 4:
            if handshake[0] != 1:
                raise ValueError("not a ClientHello")
            if len(handshake) >= 4 + int.from_bytes(handshake[1:4], "big"):
                return stream[:at]


class _Flow:
    """One direction of a TCP connection, put back in order."""

    def __init__(self) -> None:
        self.start: Optional[int] = None  # sequence number of the first payload byte
        self.segments: Dict[int, bytes] = {}
        self.first_time: Optional[float] = None
        self.done = False

    def add(self, seq: int, syn: bool, payload: bytes, time: float) -> None:
        if syn:
            self.start = (seq + 1) & 0xFFFFFFFF
        if payload:
            if len(payload) > len(self.segments.get(seq, b"")):
                self.segments[seq] = payload
            if self.first_time is None:
                self.first_time = time

    def stream(self) -> bytes:
        """The contiguous bytes from the start, retransmissions merged."""
        if not self.segments:
            return b""
        if len(self.segments) == 1:  # the usual case: the whole hello in one segment
            seq, payload = next(iter(self.segments.items()))
            if self.start is None or seq == self.start:
                return payload
        start = self.start
        if start is None:  # no SYN seen: the lowest sequence number, modulo wrap-around
            start = min(self.segments, key=lambda s: (s - next(iter(self.segments))) & 0xFFFFFFFF)
        out = bytearray()
        for offset, payload in sorted(((s - start) & 0xFFFFFFFF, p) for s, p in self.segments.items()):
            if offset > len(out):
                break  # a gap: wait for the missing segment
            out += payload[len(out) - offset:]
        return bytes(out)


def _address(family: int, raw: bytes, port: int) -> str:
    text = socket.inet_ntop(family, raw)
    return f"[{text}]:{port}" if family == socket.AF_INET6 else f"{text}:{port}"


class _Segment(NamedTuple):
    family: int
    src: bytes
    dst: bytes
    sport: int
    dport: int
    seq: int
    syn: bool
    payload: bytes


_ETHERTYPE_IPV4, _ETHERTYPE_IPV6, _VLAN_TAGS = 0x0800, 0x86DD, (0x8100, 0x88A8)
_LINK_HEADERS = {1: "ethernet", 113: "sll", 276: "sll2", 0: "null", 108: "null", 101: "ip", 12: "ip", 14: "ip",
                 228: "ip", 229: "ip"}


def _network_start(link_type: int, buf: bytes) -> Optional[int]:
    """Where the IP header starts behind the link layer, or None."""
    kind = _LINK_HEADERS.get(link_type)
    if kind is None:
        raise ValueError(f"link type {link_type} is not supported")
    if kind == "ethernet":
        at, ethertype = 14, int.from_bytes(buf[12:14], "big")
        while ethertype in _VLAN_TAGS:
            ethertype, at = int.from_bytes(buf[at + 2:at + 4], "big"), at + 4
        return at if ethertype in (_ETHERTYPE_IPV4, _ETHERTYPE_IPV6) else None
    if kind == "sll":
        return 16 if int.from_bytes(buf[14:16], "big") in (_ETHERTYPE_IPV4, _ETHERTYPE_IPV6) else None
    if kind == "sll2":
        return 20 if int.from_bytes(buf[0:2], "big") in (_ETHERTYPE_IPV4, _ETHERTYPE_IPV6) else None
    if kind == "null":
        return 4
    return 0


def _segment(link_type: int, buf: bytes) -> Optional[_Segment]:
    """The TCP segment in one captured frame, or None. Headers are read by
    hand: a capture of many thousand handshakes is read at the speed of this
    function. IPv4 fragments and IPv6 extension headers are passed over."""
    at = _network_start(link_type, buf)
    if at is None or at >= len(buf):
        return None
    version = buf[at] >> 4
    if version == 4:
        header, proto = (buf[at] & 0x0F) * 4, buf[at + 9]
        if proto != 6 or int.from_bytes(buf[at + 6:at + 8], "big") & 0x3FFF:  # not TCP, or a fragment
            return None
        end = at + int.from_bytes(buf[at + 2:at + 4], "big")  # Ethernet may pad short frames
        family, src, dst, tcp = socket.AF_INET, buf[at + 12:at + 16], buf[at + 16:at + 20], at + header
    elif version == 6:
        if buf[at + 6] != 6:
            return None
        end = at + 40 + int.from_bytes(buf[at + 4:at + 6], "big")
        family, src, dst, tcp = socket.AF_INET6, buf[at + 8:at + 24], buf[at + 24:at + 40], at + 40
    else:
        return None
    if tcp + 20 > len(buf):
        return None
    sport, dport, seq = struct.unpack_from(">HHI", buf, tcp)
    offset, flags = (buf[tcp + 12] >> 4) * 4, buf[tcp + 13]
    return _Segment(family, src, dst, sport, dport, seq, bool(flags & 0x02), buf[tcp + offset:min(end, len(buf))])


def _pcap_hellos(reader: Any, link_type: int) -> Iterator[Found]:
    flows: Dict[Tuple[bytes, int, bytes, int], _Flow] = {}
    for time, buf in reader:
        try:
            segment = _segment(link_type, buf)
        except (IndexError, struct.error):
            continue
        if segment is None:
            continue
        key = (segment.src, segment.sport, segment.dst, segment.dport)
        flow = flows.get(key)
        if flow is None:
            flow = flows[key] = _Flow()
        if flow.done:
            continue
        flow.add(segment.seq, segment.syn, segment.payload, time)
        if not segment.payload:
            continue
        stream = flow.stream()
        try:
            raw = hello_bytes(stream)
        except ValueError:
            flow.done, flow.segments = True, {}  # not TLS from a client: never look again
            continue
        if raw is None and len(stream) < _MAX_HELLO:
            continue
        flow.done, flow.segments = True, {}
        if raw is not None:
            yield Found(raw, flow.first_time, _address(segment.family, segment.src, segment.sport),
                        _address(segment.family, segment.dst, segment.dport))


def hellos_in_file(path: str) -> Iterator[Found]:
    """Every ClientHello in |path|; OSError or ValueError when unreadable."""
    with open(path, "rb") as f:
        magic = f.read(4)
        f.seek(0)
        if magic in _PCAP_MAGICS or magic == _PCAPNG_MAGIC:
            import dpkt  # type: ignore[import-untyped]
            try:
                reader = dpkt.pcapng.Reader(f) if magic == _PCAPNG_MAGIC else dpkt.pcap.Reader(f)
                yield from _pcap_hellos(reader, reader.datalink())
            except (dpkt.NeedData, dpkt.UnpackError, ValueError) as e:
                raise ValueError(f"{path}: unreadable capture ({e})") from None
            return
        data = f.read()
    if data[:1] == b"\x01":  # a bare handshake message: give it a record header
        data = b"\x16\x03\x01" + len(data).to_bytes(2, "big") + data
    try:
        raw = hello_bytes(data)
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None
    if raw is None:
        raise ValueError(f"{path}: truncated ClientHello")
    yield Found(raw, None, None, None)

