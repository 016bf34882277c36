#!/usr/bin/env python3
"""Records the pcap fixtures of `velk inspect` with tcpdump on loopback
(run as root, with tcpdump, curl and openssl installed):

  tests/fixtures/hellos.pcap     one connection per ClientHello: every
                                 clienthello-*.bin fixture and every preset's
                                 capture replayed, curl to 127.0.0.1 (no SNI),
                                 openssl s_client -noservername, openssl
                                 without ALPN, with the ALPN value "@h2", and a
                                 hand-made TLS 1.2 hello without
                                 signature_algorithms
  tests/fixtures/split.pcap      chromium's post-quantum hello sent in three
                                 TCP segments
  tests/fixtures/reordered.pcap  split.pcap with its segments out of order and
                                 one sent twice (rewritten, not recorded)
  tests/fixtures/ipv6.pcap       curl and a replayed hello over ::1
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import dpkt

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
PRESETS = ROOT / "python" / "velk" / "presets"


def sink(family, host):
    """A server that reads whatever each client sends, until it closes."""
    server = socket.socket(family)
    server.bind((host, 0))
    server.listen(16)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            conn.settimeout(3)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return server, server.getsockname()[1]


def recording(path, port):
    proc = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-s", "0", "-w", str(path), f"tcp port {port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return proc


def stop(proc):
    time.sleep(1)
    proc.terminate()
    proc.wait()


def replay(family, host, port, data, pieces=1):
    with socket.socket(family) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.connect((host, port))
        step = -(-len(data) // pieces)
        for at in range(0, len(data), step):
            sock.sendall(data[at:at + step])
            time.sleep(0.05)
        time.sleep(0.1)


def run(*cmd):
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)


def hello_without_signature_algorithms():
    """A TLS 1.2 ClientHello with SNI, supported_groups and ALPN only."""
    def ext(kind, body):
        return kind.to_bytes(2, "big") + len(body).to_bytes(2, "big") + body
    name = b"example.test"
    sni = ext(0, (len(name) + 3).to_bytes(2, "big") + b"\x00" + len(name).to_bytes(2, "big") + name)
    groups = ext(10, b"\x00\x04\x00\x1d\x00\x17")
    alpn = ext(16, b"\x00\x09\x08http/1.1")
    extensions = sni + groups + alpn
    body = (b"\x03\x03" + bytes(range(32)) + b"\x00" + b"\x00\x04\xc0\x2f\xc0\x2b" + b"\x01\x00"
            + len(extensions).to_bytes(2, "big") + extensions)
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(handshake).to_bytes(2, "big") + handshake


def record_hellos():
    server, port = sink(socket.AF_INET, "127.0.0.1")
    proc = recording(FIXTURES / "hellos.pcap", port)
    for path in sorted(FIXTURES.glob("clienthello-*.bin")):
        replay(socket.AF_INET, "127.0.0.1", port, path.read_bytes())
    for path in sorted(PRESETS.glob("*.json")):
        replay(socket.AF_INET, "127.0.0.1", port, bytes.fromhex(json.loads(path.read_text())["capture"]["bytes"]))
    run("curl", "-s", "--max-time", "3", f"https://127.0.0.1:{port}/")
    run("openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-noservername")
    run("openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "example.test")
    run("openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "example.test", "-alpn", "@h2")
    replay(socket.AF_INET, "127.0.0.1", port, hello_without_signature_algorithms())
    stop(proc)
    server.close()


def record_split():
    server, port = sink(socket.AF_INET, "127.0.0.1")
    proc = recording(FIXTURES / "split.pcap", port)
    chromium = max(PRESETS.glob("chromium-*.json"))
    replay(socket.AF_INET, "127.0.0.1", port, bytes.fromhex(json.loads(chromium.read_text())["capture"]["bytes"]),
           pieces=3)
    stop(proc)
    server.close()


def rewrite_reordered():
    """split.pcap with the client's data segments reversed and the middle one
    sent twice."""
    with open(FIXTURES / "split.pcap", "rb") as f:
        reader = dpkt.pcap.Reader(f)
        link = reader.datalink()
        packets = list(reader)
    data = [i for i, (_, buf) in enumerate(packets) if len(dpkt.ethernet.Ethernet(buf).data.data.data) > 0]
    client = [i for i in data if dpkt.ethernet.Ethernet(packets[i][1]).data.data.dport
              == dpkt.ethernet.Ethernet(packets[data[0]][1]).data.data.dport]
    reordered = list(packets)
    segments = [packets[i] for i in client]
    for slot, packet in zip(client, reversed(segments)):
        reordered[slot] = packet
    reordered.insert(client[-1] + 1, segments[len(segments) // 2])
    with open(FIXTURES / "reordered.pcap", "wb") as f:
        writer = dpkt.pcap.Writer(f, linktype=link)
        for ts, buf in reordered:
            writer.writepkt(buf, ts)


def record_ipv6():
    server, port = sink(socket.AF_INET6, "::1")
    proc = recording(FIXTURES / "ipv6.pcap", port)
    run("curl", "-s", "--max-time", "3", f"https://[::1]:{port}/")
    replay(socket.AF_INET6, "::1", port, (FIXTURES / "clienthello-chromium.bin").read_bytes(), pieces=2)
    stop(proc)
    server.close()


def main():
    if os.geteuid() != 0 or not shutil.which("tcpdump"):
        print("make_pcap_fixtures: needs root and tcpdump", file=sys.stderr)
        return 2
    record_hellos()
    record_split()
    rewrite_reordered()
    record_ipv6()
    for name in ("hellos", "split", "reordered", "ipv6"):
        print(f"tests/fixtures/{name}.pcap: {(FIXTURES / f'{name}.pcap').stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
