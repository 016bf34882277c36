"""Captures made for the capture engine's tests with dpkt (an independent
packet library): the ClientHellos of the fixtures and presets, over
connections cut, reordered and duplicated, on several link layers, and a JA3
computed here from dpkt's reading of each hello."""
import hashlib
import io
import pathlib
import random
import struct

import dpkt

import velk

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
GREASE = {0x0A0A + 0x1010 * i for i in range(16)}
LINK_TYPES = {"ethernet": 1, "vlan": 1, "sll": 113, "sll2": 276, "null": 0, "raw": 101}


def hellos():
    """Distinct ClientHellos (TLS records) of real clients."""
    found = [p.read_bytes() for p in sorted(FIXTURES.glob("clienthello-*.bin"))]
    for name in velk.presets.names():
        found.append(bytes.fromhex(velk.presets.info(name)["capture"]["bytes"]))
    unique = []
    for raw in found:
        if raw not in unique:
            unique.append(raw)
    return unique


def independent_ja3(record):
    """The published JA3 of a ClientHello record, read with dpkt."""
    hello = dpkt.ssl.TLSRecord(record)
    handshake = dpkt.ssl.TLSHandshake(hello.data)
    body = handshake.data
    ciphers = [c.code if hasattr(c, "code") else c for c in body.ciphersuites]
    ciphers = [c for c in ciphers if c not in GREASE]
    extensions, groups, formats = [], [], []
    for kind, data in body.extensions:
        if kind in GREASE:
            continue
        extensions.append(kind)
        if kind == 10:
            (n,) = struct.unpack_from(">H", data)
            groups = [g for g in struct.unpack_from(f">{n // 2}H", data, 2) if g not in GREASE]
        elif kind == 11:
            formats = list(data[1:1 + data[0]])
    text = ",".join([str(body.version), "-".join(map(str, ciphers)), "-".join(map(str, extensions)),
                     "-".join(map(str, groups)), "-".join(map(str, formats))])
    return text, hashlib.md5(text.encode()).hexdigest()


def _tcp(sport, seq, flags, payload=b""):
    return dpkt.tcp.TCP(sport=sport, dport=443, seq=seq, flags=flags, data=payload)


def _ip(family, client, tcp):
    if family == 6:
        ip = dpkt.ip6.IP6(src=b"\xfd" + b"\x00" * 13 + struct.pack(">H", client), dst=b"\xfd" + b"\x00" * 14 + b"\x09",
                          nxt=dpkt.ip.IP_PROTO_TCP, hlim=64, data=tcp)
        ip.plen = len(tcp)
        return bytes(ip)
    ip = dpkt.ip.IP(src=bytes([10, 1]) + struct.pack(">H", client), dst=bytes([10, 9, 9, 9]), p=dpkt.ip.IP_PROTO_TCP,
                    data=tcp)
    ip.len = len(ip)
    return bytes(ip)


def _frame(link, family, ip):
    ethertype = b"\x86\xdd" if family == 6 else b"\x08\x00"
    if link == "ethernet":
        return b"\x02" * 6 + b"\x04" * 6 + ethertype + ip
    if link == "vlan":
        return b"\x02" * 6 + b"\x04" * 6 + b"\x81\x00\x00\x0a" + ethertype + ip
    if link == "sll":
        return b"\x00\x00\x00\x01\x00\x06" + b"\x02" * 6 + b"\x00\x00" + ethertype + ip
    if link == "sll2":
        return ethertype + b"\x00\x00" + b"\x00\x00\x00\x01" + b"\x00\x01\x00\x06" + b"\x02" * 8 + ip
    if link == "null":
        return struct.pack("<I", 30 if family == 6 else 2) + ip
    return ip


def connection_packets(link, family, client, raw, piece=None, shuffle=None, isn=1000):
    """The frames of one connection from port |client|: SYN, then |raw| in
    segments of |piece| bytes, shuffled and some sent twice by |shuffle|."""
    syn = _frame(link, family, _ip(family, client, _tcp(client, isn, dpkt.tcp.TH_SYN)))
    size = piece or len(raw)
    data = [_frame(link, family, _ip(family, client, _tcp(client, isn + 1 + at, dpkt.tcp.TH_ACK | dpkt.tcp.TH_PUSH,
                                                          raw[at:at + size])))
            for at in range(0, len(raw), size)]
    if shuffle is not None:
        data += shuffle.sample(data, max(1, len(data) // 3))  # duplicates
        shuffle.shuffle(data)
    return [syn] + data


def write_pcap(frames, link="ethernet", start=1_700_000_000.0):
    out = io.BytesIO()
    writer = dpkt.pcap.Writer(out, linktype=LINK_TYPES[link], snaplen=262144)
    for i, frame in enumerate(frames):
        writer.writepkt(frame, start + i * 0.001)
    return out.getvalue()


def variant(link, family, pieces=None, reorder=False, seed=7, rounds=1):
    """A capture of every hello over |link| and |family| (one connection
    each), optionally cut into |pieces| and reordered with duplicates."""
    rng = random.Random(seed) if reorder else None
    frames, expected = [], []
    port = 20000
    for _ in range(rounds):
        for raw in hellos():
            frames += connection_packets(link, family, port, raw, pieces, rng)
            expected.append((port, raw))
            port += 1
    return write_pcap(frames, link), expected


def make_hello(server_name=b"example.test", alpn=(b"h2",), version=0x0303, ciphers=(0x1301, 0xC02F),
               point_formats=b"\x00", supported_versions=(0x0304, 0x0303)):
    """A ClientHello record made field by field (names and ALPN values as
    raw bytes, any bytes)."""
    def ext(kind, body):
        return struct.pack(">HH", kind, len(body)) + body

    extensions = b""
    if server_name is not None:
        entry = b"\x00" + struct.pack(">H", len(server_name)) + server_name
        extensions += ext(0, struct.pack(">H", len(entry)) + entry)
    extensions += ext(10, struct.pack(">HHH", 4, 0x001D, 0x0017))
    extensions += ext(11, bytes([len(point_formats)]) + point_formats)
    if alpn:
        names = b"".join(bytes([len(a)]) + a for a in alpn)
        extensions += ext(16, struct.pack(">H", len(names)) + names)
    extensions += ext(13, struct.pack(">HHH", 4, 0x0403, 0x0804))
    if supported_versions:
        extensions += ext(43, bytes([2 * len(supported_versions)]) + struct.pack(f">{len(supported_versions)}H",
                                                                                 *supported_versions))
    body = (struct.pack(">H", version) + b"\x11" * 32 + b"\x00" + struct.pack(">H", 2 * len(ciphers)) +
            struct.pack(f">{len(ciphers)}H", *ciphers) + b"\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack(">H", len(message)) + message
