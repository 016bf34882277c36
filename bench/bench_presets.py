#!/usr/bin/env python3
"""Full TLS 1.3 handshakes through memory pipes, velk client to velk server:
no fingerprint, each browser preset in its exact form, and the same record
set as a plain Fingerprint (BoringSSL's layout). Prints handshakes per second
the ratio to no fingerprint and, for a preset's exact form, to the same
record set as a plain Fingerprint; best of several interleaved rounds. Time is this process's CPU time (both
ends run in it), so other load on the machine does not count.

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

ROUNDS = 7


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


def rates(rows, server, count):
    """Best handshakes per second of each row; the rows take turns in every
    round, so that a change of machine load hits them alike."""
    best = [0.0] * len(rows)
    for _ in range(ROUNDS):
        for i, (_, client) in enumerate(rows):
            start = time.process_time()
            for _ in range(count):
                handshake(client, server)
            best[i] = max(best[i], count / (time.process_time() - start))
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
    print(f"{'client':28} {'handshakes/s':>12} {'vs none':>8} {'exact vs plain':>15}")
    found = rates(rows, server, count)
    for i, ((label, _), r) in enumerate(zip(rows, found)):
        versus = f"{r / found[i + 1]:15.3f}" if "exact" in label else ""
        print(f"{label:28} {r:12.0f} {r / found[0]:8.3f} {versus}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
