"""ClientHellos in files: a raw ClientHello (TLS record or handshake
message), or every ClientHello in a .pcap or .pcapng capture, read with
dpkt. TCP streams are reassembled from the client's segments (split,
reordered and retransmitted segments; IPv4 and IPv6), so a ClientHello
spread over several segments is read whole."""
import socket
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


def _ip_packet(link_type: int, buf: bytes) -> Any:
    import dpkt  # type: ignore[import-untyped]
    if link_type == dpkt.pcap.DLT_EN10MB:
        return dpkt.ethernet.Ethernet(buf).data
    if link_type in (dpkt.pcap.DLT_LINUX_SLL,):
        return dpkt.sll.SLL(buf).data
    if link_type == 276:  # Linux cooked v2
        return dpkt.sll2.SLL2(buf).data
    if link_type in (dpkt.pcap.DLT_NULL, dpkt.pcap.DLT_LOOP):
        return dpkt.loopback.Loopback(buf).data
    if link_type in (dpkt.pcap.DLT_RAW, 12, 14, 228, 229):
        return dpkt.ip.IP(buf) if buf[:1] and buf[0] >> 4 == 4 else dpkt.ip6.IP6(buf)
    raise ValueError(f"link type {link_type} is not supported")


def _pcap_hellos(reader: Any, link_type: int) -> Iterator[Found]:
    import dpkt
    flows: Dict[Tuple[bytes, int, bytes, int], _Flow] = {}
    for time, buf in reader:
        try:
            packet = _ip_packet(link_type, buf)
        except (dpkt.UnpackError, IndexError, ValueError):
            continue
        if isinstance(packet, dpkt.ip.IP):
            family = socket.AF_INET
        elif isinstance(packet, dpkt.ip6.IP6):
            family = socket.AF_INET6
        else:
            continue
        tcp = packet.data
        if not isinstance(tcp, dpkt.tcp.TCP):
            continue
        key = (packet.src, tcp.sport, packet.dst, tcp.dport)
        flow = flows.get(key)
        if flow is None:
            flow = flows[key] = _Flow()
        if flow.done:
            continue
        flow.add(tcp.seq, bool(tcp.flags & dpkt.tcp.TH_SYN), bytes(tcp.data), time)
        if not tcp.data:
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
            yield Found(raw, flow.first_time, _address(family, packet.src, tcp.sport),
                        _address(family, packet.dst, tcp.dport))


def hellos_in_file(path: str) -> Iterator[Found]:
    """Every ClientHello in |path|; OSError or ValueError when unreadable."""
    with open(path, "rb") as f:
        magic = f.read(4)
        f.seek(0)
        if magic in _PCAP_MAGICS or magic == _PCAPNG_MAGIC:
            import dpkt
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

