#!/usr/bin/env python3
"""Full TLS 1.3 handshakes through memory pipes, velk client to velk server:
no fingerprint, each browser preset in its exact form, and the same record
set as a plain Fingerprint (BoringSSL's layout). Prints handshakes per second
and the ratio to no fingerprint, best of several rounds.

usage: bench_presets.py [HANDSHAKES]   (default 300 per round)
"""
import pathlib
import ssl
import sys
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import velk  # noqa: E402
from pki import Pki  # noqa: E402

ROUNDS = 5


def handshake(client, server):
    c_in, c_out, s_in, s_out = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    c = client.wrap_bio(c_in, c_out, server_hostname="localhost")
    s = server.wrap_bio(s_in, s_out, server_side=True)
    done_c = done_s = False
    while not (done_c and done_s):
        if not done_c:
            try:
                c.do_handshake()
                done_c = True
            except ssl.SSLWantReadError:
                pass
        s_in.write(c_out.read())
        if not done_s:
            try:
                s.do_handshake()
                done_s = True
            except ssl.SSLWantReadError:
                pass
        c_in.write(s_out.read())


def rate(client, server, count):
    best = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(count):
            handshake(client, server)
        best = max(best, count / (time.perf_counter() - start))
    return best


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    pki = Pki()
    directory = pathlib.Path(ROOT / "build")
    directory.mkdir(exist_ok=True)
    (directory / "bench-chain.pem").write_bytes(pki.chain())
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(directory / "bench-chain.pem")
    server.set_alpn_protocols(["h2", "http/1.1"])

    def client(fingerprint=None):
        ctx = velk.SSLContext()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            ctx.fingerprint = fingerprint
        return ctx

    rows = [("no fingerprint", client())]
    for name in ("chromium", "firefox"):
        rows.append((f"{name} (exact form)", client(name)))
        rows.append((f"{name} (plain Fingerprint)", client(velk.presets.captured(name))))
    base = None
    print(f"{'client':28} {'handshakes/s':>12} {'vs none':>8}")
    for label, ctx in rows:
        r = rate(ctx, server, count)
        base = base or r
        print(f"{label:28} {r:12.0f} {r / base:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
