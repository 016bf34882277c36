#!/usr/bin/env python3
"""`velk inspect --json` against ja4plus (an independent JA4 tool) over one
pcap of many handshakes, side by side in one run: ClientHellos per second
for each, their ratio, and a check that both give the same JA4 for every
hello.

The pcap is written on the fly: the ClientHellos of tests/fixtures/hellos.pcap
(those with an alphanumeric ALPN value, where both tools follow the same
definition) replayed as separate IPv4 connections, each a SYN and one data
segment.

usage: bench_inspect.py [HANDSHAKES]   (default 20000)
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import dpkt

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

from velk._capture_files import hellos_in_file  # noqa: E402
from velk._ja4 import parse_hello  # noqa: E402


def packet(src_port, seq, flags, payload=b""):
    tcp = dpkt.tcp.TCP(sport=src_port, dport=443, seq=seq, flags=flags, data=payload)
    ip = dpkt.ip.IP(src=bytes([10, 0, src_port >> 8, src_port & 0xFF]), dst=bytes([10, 9, 9, 9]),
                    p=dpkt.ip.IP_PROTO_TCP, data=tcp)
    ip.len = len(ip)
    return bytes(dpkt.ethernet.Ethernet(src=b"\x02" * 6, dst=b"\x04" * 6, type=dpkt.ethernet.ETH_TYPE_IP, data=ip))


def write_pcap(path, hellos, count):
    with open(path, "wb") as f:
        writer = dpkt.pcap.Writer(f, linktype=dpkt.pcap.DLT_EN10MB)
        for i in range(count):
            port, seq, ts = 1024 + i % 60000, 1000 + i, 1_700_000_000 + i * 0.001
            writer.writepkt(packet(port, seq, dpkt.tcp.TH_SYN), ts)
            writer.writepkt(packet(port, seq + 1, dpkt.tcp.TH_ACK | dpkt.tcp.TH_PUSH, hellos[i % len(hellos)]),
                            ts + 0.0001)


def alphanumeric_alpn(raw):
    alpn = parse_hello(raw).alpn_first
    return not alpn or (chr(alpn[0]).isalnum() and chr(alpn[-1]).isalnum())


def timed(cmd):
    start = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return time.perf_counter() - start, [json.loads(line) for line in out.stdout.splitlines()
                                         if line.startswith("{")]


def main(count):
    tool = shutil.which("ja4plus") or os.path.join(os.path.dirname(sys.executable), "ja4plus")
    hellos = [found.raw for found in hellos_in_file(str(ROOT / "tests" / "fixtures" / "hellos.pcap"))
              if alphanumeric_alpn(found.raw)]
    directory = pathlib.Path(tempfile.mkdtemp(prefix="velk-bench-"))
    try:
        pcap = directory / "handshakes.pcap"
        write_pcap(pcap, hellos, count)
        ours_time, ours = timed([sys.executable, "-m", "velk", "inspect", "--json", str(pcap)])
        theirs_time, theirs = timed([tool, "--format", "json", "--types", "ja4", "analyze", str(pcap)])
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    mine = {row["src"]: row["ja4"] for row in ours}
    other = {f"{row['src_ip']}:{row['src_port']}": row["fingerprint"] for row in theirs}
    both = mine.keys() & other.keys()
    same = len(mine) == count and all(mine[src] == other[src] for src in both)
    print(f"{count} handshakes in one pcap, {len(hellos)} distinct ClientHellos; "
          f"velk found {len(mine)}, ja4plus {len(other)}")
    print(f"{'':22} {'seconds':>8} {'hellos/s':>10}")
    print(f"{'velk inspect --json':22} {ours_time:8.2f} {count / ours_time:10.0f}")
    print(f"{'ja4plus analyze':22} {theirs_time:8.2f} {count / theirs_time:10.0f}")
    print(f"ratio {theirs_time / ours_time:.1f}x; same JA4 for every hello both found: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000))
