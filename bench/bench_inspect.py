#!/usr/bin/env python3
"""`velk inspect` side by side in one run:

1. against ja4plus (an independent JA4 tool) on one pcap of many handshakes:
   seconds for each, their ratio, and a check that both give the same JA4
   for every hello; and velk's engine alone (velk._capture, in process);
2. read speed on a large pcap where few packets are TLS (most real
   traffic): bulk TCP segments of 64 flows with one ClientHello connection
   per MiB, through `velk inspect --json` (GB/s, peak resident memory) and
   through the engine alone;
3. Dask: `velk.analysis.to_parquet` over 8 shards with one and with two
   local workers, and their ratio (needs velk[analysis]).

The pcaps are written on the fly into a temporary directory: the
ClientHellos of tests/fixtures/hellos.pcap with an alphanumeric ALPN value
(where both tools follow the same definition), replayed as separate IPv4
connections, each a SYN and one data segment.

usage: bench_inspect.py [HANDSHAKES [BULK_MB]]   (default 20000 1024)
"""
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import dpkt

import velk
from velk import _capture

ROOT = pathlib.Path(__file__).resolve().parent.parent


def packet(src_port, seq, flags, payload=b"", dport=443):
    tcp = dpkt.tcp.TCP(sport=src_port, dport=dport, seq=seq, flags=flags, data=payload)
    ip = dpkt.ip.IP(src=bytes([10, 0, src_port >> 8, src_port & 0xFF]), dst=bytes([10, 9, 9, 9]),
                    p=dpkt.ip.IP_PROTO_TCP, data=tcp)
    ip.len = len(ip)
    return bytes(dpkt.ethernet.Ethernet(src=b"\x02" * 6, dst=b"\x04" * 6, type=dpkt.ethernet.ETH_TYPE_IP, data=ip))


def record(frame, ts):
    sec = int(ts)
    return (sec.to_bytes(4, "little") + int((ts - sec) * 1e6).to_bytes(4, "little") +
            len(frame).to_bytes(4, "little") * 2 + frame)


PCAP_HEADER = bytes.fromhex("d4c3b2a1020004000000000000000000ffff000001000000")


def write_handshakes(path, hellos, count):
    with open(path, "wb") as f:
        f.write(PCAP_HEADER)
        for i in range(count):
            port, seq, ts = 1024 + i % 60000, 1000 + i, 1_700_000_000 + i * 0.001
            f.write(record(packet(port, seq, dpkt.tcp.TH_SYN), ts))
            f.write(record(packet(port, seq + 1, dpkt.tcp.TH_ACK | dpkt.tcp.TH_PUSH, hellos[i % len(hellos)]),
                           ts + 0.0001))


def write_bulk(path, hello, megabytes):
    """|megabytes| MiB of 1448-byte segments over 64 flows that are no TLS,
    and one ClientHello connection per MiB."""
    flows = [packet(5000 + i, 1, dpkt.tcp.TH_SYN, dport=80) for i in range(64)]
    block = b"".join(record(f, 1_700_000_000.0) for f in flows)
    payload = bytes(range(256)) * 6
    while len(block) < (1 << 20):
        for i in range(64):
            block += record(packet(5000 + i, 2 + len(block), dpkt.tcp.TH_ACK, payload[:1448], dport=80),
                            1_700_000_000.5)
    hellos = 0
    with open(path, "wb") as f:
        f.write(PCAP_HEADER)
        for i in range(megabytes):
            f.write(block)
            port = 1024 + i % 60000
            f.write(record(packet(port, 7, dpkt.tcp.TH_SYN), 1_700_000_001.0))
            f.write(record(packet(port, 8, dpkt.tcp.TH_ACK | dpkt.tcp.TH_PUSH, hello), 1_700_000_001.0))
            hellos += 1
    return hellos


def alphanumeric_alpn(alpn):
    """Whether the first ALPN value starts and ends alphanumeric (where
    ja4plus follows the definition)."""
    return not alpn or not alpn[0] or (alpn[0][0].isascii() and alpn[0][0].isalnum() and alpn[0][-1].isascii()
                                       and alpn[0][-1].isalnum())


def timed_rows(cmd):
    """Seconds, rows and the child's peak resident memory (MiB)."""
    probe = ("import json, resource, subprocess, sys, time\n"
             "start = time.perf_counter()\n"
             "out = subprocess.run(sys.argv[1:], capture_output=True, text=True, check=True)\n"
             "seconds = time.perf_counter() - start\n"
             "sys.stdout.write(json.dumps([seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]) + '\\n')\n"
             "sys.stdout.write(out.stdout)\n")
    out = subprocess.run([sys.executable, "-c", probe, *cmd], capture_output=True, text=True, check=True)
    first, _, rest = out.stdout.partition("\n")
    seconds, rss = json.loads(first)
    return seconds, [json.loads(line) for line in rest.splitlines() if line.startswith("{")], rss / 1024


def engine_seconds(path):
    """The native engine alone over |path|, in process: seconds and rows."""
    reader = _capture.Reader()
    found = 0
    start = time.perf_counter()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            found += len(reader.feed(chunk))
    assert reader.finish(), reader.error
    return time.perf_counter() - start, found


def fixture_hellos():
    reader = _capture.Reader()
    rows = reader.feed((ROOT / "tests" / "fixtures" / "hellos.pcap").read_bytes())
    return [row[12] for row in rows if alphanumeric_alpn(row[5])]


def handshakes(directory, hellos, count):
    tool = shutil.which("ja4plus") or os.path.join(os.path.dirname(sys.executable), "ja4plus")
    pcap = directory / "handshakes.pcap"
    write_handshakes(pcap, hellos, count)
    ours_time, ours, ours_rss = timed_rows([sys.executable, "-m", "velk", "inspect", "--json", str(pcap)])
    engine_time, engine_rows = engine_seconds(pcap)
    have_tool = os.path.exists(tool)
    theirs_time, theirs = (timed_rows([tool, "--format", "json", "--types", "ja4", "analyze", str(pcap)])[:2]
                           if have_tool else (float("nan"), []))
    mine = {row["src"]: row["ja4"] for row in ours}
    other = {f"{row['src_ip']}:{row['src_port']}": row["fingerprint"] for row in theirs}
    same = len(mine) == count == engine_rows and all(mine[src] == other[src] for src in mine.keys() & other.keys())
    print(f"{count} handshakes in one pcap ({pcap.stat().st_size / 1e6:.1f} MB), {len(hellos)} distinct "
          f"ClientHellos; velk found {len(mine)}, ja4plus {len(other)}")
    print(f"{'':28} {'seconds':>8} {'hellos/s':>10} {'peak MiB':>9}")
    print(f"{'velk inspect --json':28} {ours_time:8.2f} {count / ours_time:10.0f} {ours_rss:9.0f}")
    print(f"{'velk engine (in process)':28} {engine_time:8.2f} {count / engine_time:10.0f}")
    if have_tool:
        print(f"{'ja4plus analyze':28} {theirs_time:8.2f} {count / theirs_time:10.0f}")
        print(f"ratio velk inspect / ja4plus: {theirs_time / ours_time:.1f}x; same JA4 for every hello both found: "
              f"{same}")
    else:
        print("ja4plus not installed: no ratio")
    return same, pcap


def bulk(directory, hello, megabytes):
    pcap = directory / "bulk.pcap"
    hellos = write_bulk(pcap, hello, megabytes)
    size = pcap.stat().st_size
    seconds, rows, rss = timed_rows([sys.executable, "-m", "velk", "inspect", "--json", str(pcap)])
    engine_time, engine_rows = engine_seconds(pcap)
    print(f"\n{size / 1e9:.2f} GB pcap, {hellos} ClientHellos among {size // 1500:,} packets (file in page cache)")
    print(f"{'':28} {'seconds':>8} {'GB/s':>10} {'peak MiB':>9}")
    print(f"{'velk inspect --json':28} {seconds:8.2f} {size / seconds / 1e9:10.2f} {rss:9.0f}")
    print(f"{'velk engine (in process)':28} {engine_time:8.2f} {size / engine_time / 1e9:10.2f}")
    pcap.unlink()
    return len(rows) == hellos == engine_rows


def dask_scaling(directory, shard):
    try:
        import velk.analysis
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("\nDask not installed: pip install 'velk[analysis]'")
        return True
    shards = directory / "shards"
    shards.mkdir()
    for i in range(8):
        os.link(shard, shards / f"shard{i}.pcap")
    seconds = {}
    rows = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          scheduler_port=0, silence_logs=40) as cluster, Client(cluster) as client:
            client.run(lambda: len([__import__(m) for m in ("velk.analysis", "pyarrow.parquet")]))  # warm imports
            start = time.perf_counter()
            rows[workers] = velk.analysis.to_parquet([str(shards)], str(directory / f"out{workers}"), client=client)
            seconds[workers] = time.perf_counter() - start
    print(f"\nDask, 8 shards of {shard.stat().st_size / 1e6:.1f} MB ({rows[1]['rows']} rows) to Parquet")
    for workers in (1, 2):
        print(f"{workers} local worker{'s' if workers > 1 else ' '}             {seconds[workers]:8.2f} s")
    print(f"ratio 2 workers / 1 worker: {seconds[1] / seconds[2]:.2f}x")
    return rows[1] == rows[2]


def main(count, megabytes):
    hellos = fixture_hellos()
    directory = pathlib.Path(tempfile.mkdtemp(prefix="velk-bench-"))
    try:
        same, pcap = handshakes(directory, hellos, count)
        bulk_ok = bulk(directory, hellos[0], megabytes)
        dask_ok = dask_scaling(directory, pcap)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0 if same and bulk_ok and dask_ok else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000, int(sys.argv[2]) if len(sys.argv) > 2 else 1024))
