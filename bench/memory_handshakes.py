#!/usr/bin/env python3
"""Runs many in-process handshakes (fingerprinted client, server with SNI
callback and observation, every other handshake resuming the session of the
one before) and prints resident memory at intervals. Growth after warm-up
shows leaks.

usage: memory_handshakes.py [COUNT] [--no-growth-limit]   (default 100000)

Exits 1 unless every resumption succeeded and (without --no-growth-limit,
for runs under valgrind) resident memory grew by less than 2 MiB.
"""
import pathlib
import resource
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import _velk  # noqa: E402
import pki as p  # noqa: E402
from tls_helpers import connect, handshake, transfer  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main(count, growth_limit=True):
    pki = p.Pki()
    client = _velk.Context()
    client.add_trusted_cert_der(p.der(pki.ca))
    client.set_fingerprint(_velk.Fingerprint(supported_groups=[29, 23], alpn=["h2"], compress_certificate=["zstd"]))
    server = _velk.Context(3)
    server.load_cert_chain(pki.chain())
    server.set_alpn_protocols(["h2"])
    server.set_sni_callback(lambda view, name: None)
    warm, start, session, resumed = None, time.time(), None, 0
    for i in range(1, count + 1):
        c, s = connect(client, server, session=session if i % 2 == 0 else None)
        handshake(c, s)
        transfer(c, s, b"x" * 100, (c, s))
        transfer(s, c, b"y" * 100, (c, s))  # the client reads the server's tickets on the way
        s.conn.observed_client_fingerprint().ja4_string()
        resumed += c.conn.session_reused()
        session = c.conn.session()
        if i == min(5000, count // 10):
            warm = rss_kib()
        if i % (count // 20 or 1) == 0:
            print(f"{i:7d} handshakes  rss {rss_kib() / 1024:8.1f} MiB  {i / (time.time() - start):6.0f}/s", flush=True)
    growth = (rss_kib() - warm) / 1024
    print(f"resumed: {resumed} of {count // 2} attempts")
    print(f"growth after warm-up: {growth:.2f} MiB")
    return 0 if (growth < 2 or not growth_limit) and resumed == count // 2 else 1


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--no-growth-limit"]
    sys.exit(main(int(args[0]) if args else 100000, "--no-growth-limit" not in sys.argv))
