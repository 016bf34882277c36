#!/usr/bin/env python3
"""TLS through memory pipes, velk against Python's ssl module (OpenSSL 3),
side by side in one run: full handshakes per second (client and server in
this process) and bulk transfer throughput. Prints each figure and the ratio.

usage: bench_tls.py [HANDSHAKES]   (default 1000)
"""
import pathlib
import ssl
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _velk  # noqa: E402
import pki as p  # noqa: E402


class Pair:
    """A client and a server joined by four memory pipes."""

    def move(self):
        data = self.c_out.read()
        if data:
            self.s_in.write(data)
        data = self.s_out.read()
        if data:
            self.c_in.write(data)


class VelkPair(Pair):
    def __init__(self, client_ctx, server_ctx):
        self.c_in, self.c_out, self.s_in, self.s_out = (_velk.MemoryBio() for _ in range(4))
        self.client = client_ctx.wrap_bio(self.c_in, self.c_out, server_hostname="localhost")
        self.server = server_ctx.wrap_bio(self.s_in, self.s_out)

    @staticmethod
    def step(conn):
        try:
            return conn.do_handshake()
        except _velk.CoreError as e:
            if e.args[0] != "WantRead":
                raise
            return False


class SslPair(Pair):
    def __init__(self, client_ctx, server_ctx):
        self.c_in, self.c_out, self.s_in, self.s_out = (ssl.MemoryBIO() for _ in range(4))
        self.client = client_ctx.wrap_bio(self.c_in, self.c_out, server_hostname="localhost")
        self.server = server_ctx.wrap_bio(self.s_in, self.s_out, server_side=True)

    @staticmethod
    def step(obj):
        try:
            obj.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False


def handshake(pair):
    done_c = done_s = False
    while not (done_c and done_s):
        done_c = done_c or pair.step(pair.client)
        pair.move()
        done_s = done_s or pair.step(pair.server)
        pair.move()
    return pair


def handshakes_per_second(make, count):
    start = time.perf_counter()
    for _ in range(count):
        handshake(make())
    return count / (time.perf_counter() - start)


def bulk_mb_per_second(pair, size=32 << 20, chunk=1 << 20):
    data = b"x" * chunk
    start = time.perf_counter()
    for _ in range(size // chunk):
        pair.client.write(data)
        pair.move()
        got = 0
        while got < chunk:
            got += len(pair.server.read(chunk - got))
    return (size >> 20) / (time.perf_counter() - start)


def main(count):
    pki = p.Pki()
    tmp = pathlib.Path(tempfile.mkdtemp())
    (tmp / "chain.pem").write_bytes(pki.chain())
    (tmp / "ca.pem").write_bytes(p.pem(pki.ca))

    v_client = _velk.Context()
    v_client.load_verify_locations(cafile=str(tmp / "ca.pem"))
    v_server = _velk.Context(3)
    v_server.load_cert_chain((tmp / "chain.pem").read_bytes())
    v_client_x25519 = _velk.Context()
    v_client_x25519.load_verify_locations(cafile=str(tmp / "ca.pem"))
    v_client_x25519.set_curves_list("X25519")
    s_client = ssl.create_default_context(cafile=str(tmp / "ca.pem"))
    s_server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    s_server.load_cert_chain(tmp / "chain.pem")

    ssl_hs = handshakes_per_second(lambda: SslPair(s_client, s_server), count)
    rows = [
        ("handshakes/s, X25519 (TLS 1.3)", handshakes_per_second(lambda: VelkPair(v_client_x25519, v_server), count),
         ssl_hs),
        ("handshakes/s, velk default X25519MLKEM768", handshakes_per_second(lambda: VelkPair(v_client, v_server), count),
         ssl_hs),
        ("bulk MB/s, 1 MiB writes", bulk_mb_per_second(handshake(VelkPair(v_client, v_server))),
         bulk_mb_per_second(handshake(SslPair(s_client, s_server)))),
    ]
    print(f"{'':44} {'velk':>10} {'ssl':>10} {'ratio':>7}")
    for name, ours, theirs in rows:
        print(f"{name:44} {ours:10.0f} {theirs:10.0f} {ours / theirs:6.2f}x")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
