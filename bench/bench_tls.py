#!/usr/bin/env python3
"""TLS through memory pipes, side by side in one run: velk, Python's ssl
module (OpenSSL 3) and a plain C++ loop on velk's own BoringSSL build
(bench/tls_loop.cc). Client and server run in this process; every handshake
makes a new client and server connection, and the client verifies the
server's certificate and host name. Each row uses the same group and
version for every contestant; "n/a" where a contestant cannot do the row.

Rows: full handshakes per second (TLS 1.3 X25519, TLS 1.3 X25519MLKEM768,
TLS 1.2 ECDHE with an RSA-2048 certificate), resumed TLS 1.3 handshakes
(ticket), bulk MB/s with 16 KiB and 1 MiB writes, and thread scaling:
handshakes per second with 2 threads over 1 thread.

Each figure is the best of a few interleaved rounds (--repeats).

usage: bench_tls.py [--loop PATH] [--repeats N] [HANDSHAKES]   (default 1000)
"""
import argparse
import pathlib
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _velk  # noqa: E402
import pki as p  # noqa: E402

TLS1_2 = 2  # velk's TlsVersion codes
TLS1_3 = 3


class Pair:
    """A client and a server joined by four memory pipes."""

    def move(self):
        data = self.c_out.read()
        if data:
            self.s_in.write(data)
        data = self.s_out.read()
        if data:
            self.c_in.write(data)

    def handshake(self):
        done_c = done_s = False
        while not (done_c and done_s):
            done_c = done_c or self.step(self.client)
            self.move()
            done_s = done_s or self.step(self.server)
            self.move()
        return self

    def session_after_tickets(self):
        """The client's session once it has read the server's tickets."""
        self.server.write(b"x")
        self.move()
        self.client.read(1)
        return self.client_session()


class VelkPair(Pair):
    def __init__(self, client_ctx, server_ctx, session=None):
        self.c_in, self.c_out, self.s_in, self.s_out = (_velk.MemoryBio() for _ in range(4))
        self.client = client_ctx.wrap_bio(self.c_in, self.c_out, server_hostname="localhost", session=session)
        self.server = server_ctx.wrap_bio(self.s_in, self.s_out)

    @staticmethod
    def step(conn):
        try:
            return conn.do_handshake()
        except _velk.CoreError as e:
            if e.args[0] != "WantRead":
                raise
            return False

    def client_session(self):
        return self.client.session()

    def reused(self):
        return self.client.session_reused()


class SslPair(Pair):
    def __init__(self, client_ctx, server_ctx, session=None):
        self.c_in, self.c_out, self.s_in, self.s_out = (ssl.MemoryBIO() for _ in range(4))
        self.client = client_ctx.wrap_bio(self.c_in, self.c_out, server_hostname="localhost", session=session)
        self.server = server_ctx.wrap_bio(self.s_in, self.s_out, server_side=True)

    @staticmethod
    def step(obj):
        try:
            obj.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False

    def client_session(self):
        return self.client.session

    def reused(self):
        return self.client.session_reused


class Contestant:
    """Makes pairs for one contestant; None where it cannot do a row."""

    def __init__(self, pair_type, client_ctx, server_ctx):
        self.pair_type, self.client_ctx, self.server_ctx = pair_type, client_ctx, server_ctx

    def pair(self, session=None):
        return self.pair_type(self.client_ctx, self.server_ctx, session)

    def handshakes_per_second(self, count, threads=1, resume=False):
        session = self.pair().handshake().session_after_tickets() if resume else None

        def run():
            for _ in range(count):
                pair = self.pair(session).handshake()
                if resume and not pair.reused():
                    raise AssertionError(f"{self.pair_type.__name__}: the session was not resumed")

        workers = [threading.Thread(target=run) for _ in range(threads)]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        return count * threads / (time.perf_counter() - start)

    def bulk_mb_per_second(self, chunk, total):
        pair = self.pair().handshake()
        data = b"x" * chunk
        start = time.perf_counter()
        for _ in range(total // chunk):
            pair.client.write(data)
            pair.move()
            got = 0
            while got < chunk:
                got += len(pair.server.read(chunk - got))
        return (total >> 20) / (time.perf_counter() - start)


class Loop:
    """The C++ loop, run once per figure."""

    def __init__(self, path, files):
        self.path, self.files = path, files

    def run(self, mode, key, group, version, *args):
        ca, chain = self.files[key]
        out = subprocess.run([str(self.path), mode, ca, chain, group, version, *map(str, args)],
                             check=True, capture_output=True, text=True)
        return float(out.stdout)


def velk_contestant(files, key, group, version):
    client = _velk.Context()
    client.load_verify_locations(cafile=files[key][0])
    client.set_curves_list(group)
    client.set_version_bounds(TLS1_2, version)
    server = _velk.Context(3)
    server.load_cert_chain(pathlib.Path(files[key][1]).read_bytes())
    return Contestant(VelkPair, client, server)


def ssl_contestant(files, key, version):
    """Python's ssl with OpenSSL's default groups, X25519 first."""
    client = ssl.create_default_context(cafile=files[key][0])
    client.maximum_version = version
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files[key][1])
    return Contestant(SslPair, client, server)


def write_pki(tmp):
    files = {}
    for key in ("ec", "rsa"):
        pki = p.Pki(key)
        (tmp / f"{key}-chain.pem").write_bytes(pki.chain())
        (tmp / f"{key}-ca.pem").write_bytes(p.pem(pki.ca))
        files[key] = (str(tmp / f"{key}-ca.pem"), str(tmp / f"{key}-chain.pem"))
    return files


def best_of(repeats, measures):
    """Runs the contestants' measures in turn, |repeats| rounds, and keeps
    each one's best figure: interleaving spreads a noisy machine's slow
    spells over all of them."""
    best = [None] * len(measures)
    for _ in range(repeats):
        for i, measure in enumerate(measures):
            if measure is not None:
                figure = measure()
                best[i] = figure if best[i] is None else max(best[i], figure)
    return best


def rows(files, loop, count, repeats):
    """Yields (name, velk, ssl, loop) figures; None for n/a."""
    x25519 = velk_contestant(files, "ec", "X25519", TLS1_3)
    mlkem = velk_contestant(files, "ec", "X25519MLKEM768", TLS1_3)
    rsa12 = velk_contestant(files, "rsa", "X25519", TLS1_2)
    s13 = ssl_contestant(files, "ec", ssl.TLSVersion.TLSv1_3)
    s12 = ssl_contestant(files, "rsa", ssl.TLSVersion.TLSv1_2)

    def lp(*args):
        return (lambda: loop.run(*args)) if loop else None

    table = [
        ("handshakes/s, TLS 1.3 X25519", lambda: x25519.handshakes_per_second(count),
         lambda: s13.handshakes_per_second(count), lp("handshakes", "ec", "X25519", "1.3", count, 1)),
        ("handshakes/s, TLS 1.3 X25519MLKEM768", lambda: mlkem.handshakes_per_second(count),
         None, lp("handshakes", "ec", "X25519MLKEM768", "1.3", count, 1)),
        ("handshakes/s, TLS 1.2 ECDHE RSA-2048", lambda: rsa12.handshakes_per_second(count),
         lambda: s12.handshakes_per_second(count), lp("handshakes", "rsa", "X25519", "1.2", count, 1)),
        ("handshakes/s, TLS 1.3 resumed (ticket)", lambda: x25519.handshakes_per_second(count, resume=True),
         lambda: s13.handshakes_per_second(count, resume=True),
         lp("handshakes", "ec", "X25519", "1.3", count, 1, "resume")),
    ]
    for chunk, total, label in ((16 << 10, 64 << 20, "16 KiB"), (1 << 20, 256 << 20, "1 MiB")):
        table.append((f"bulk MB/s, {label} writes", lambda c=chunk, t=total: x25519.bulk_mb_per_second(c, t),
                      lambda c=chunk, t=total: s13.bulk_mb_per_second(c, t),
                      lp("bulk", "ec", "X25519", "1.3", chunk, total)))
    for name, *measures in table:
        yield (name, *best_of(repeats, measures))
    # Scaling: the best 2-thread figure over the best 1-thread figure.
    threaded = [lambda t: x25519.handshakes_per_second(count, threads=t),
                lambda t: s13.handshakes_per_second(count, threads=t),
                (lambda t: loop.run("handshakes", "ec", "X25519", "1.3", count, t)) if loop else None]
    best = best_of(repeats, [m and (lambda m=m, t=t: m(t)) for t in (1, 2) for m in threaded])
    one, two = best[:3], best[3:]
    yield ("thread scaling, 2 threads / 1 (X25519)", *[b / a if a else None for a, b in zip(one, two)])


def show(value, width, fmt, suffix=""):
    return f"{'n/a':>{width + len(suffix)}}" if value is None else f"{value:{width}{fmt}}{suffix}"


def main():
    parser = argparse.ArgumentParser(description="velk, Python's ssl and a plain BoringSSL loop, side by side.")
    parser.add_argument("handshakes", nargs="?", type=int, default=1000)
    parser.add_argument("--loop", type=pathlib.Path, help="the tls_loop binary (built by scripts/bench.sh)")
    parser.add_argument("--repeats", type=int, default=3, help="rounds per row; each figure is its best round")
    args = parser.parse_args()
    files = write_pki(pathlib.Path(tempfile.mkdtemp()))
    loop = Loop(args.loop, files) if args.loop else None
    print(f"{'':42} {'velk':>9} {'ssl':>9} {'C++ loop':>9} {'velk/ssl':>9} {'velk/C++':>9}")
    for name, ours, theirs, floor in rows(files, loop, args.handshakes, args.repeats):
        fmt = ".2f" if name.startswith("thread") else ".0f"
        ratio_ssl = ours / theirs if theirs else None
        ratio_loop = ours / floor if floor else None
        print(f"{name:42} {show(ours, 9, fmt)} {show(theirs, 9, fmt)} {show(floor, 9, fmt)} "
              f"{show(ratio_ssl, 8, '.2f', 'x')} {show(ratio_loop, 8, '.2f', 'x')}", flush=True)


if __name__ == "__main__":
    main()
