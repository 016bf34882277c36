#!/usr/bin/env python3
"""asyncio TLS through velk's facade against the stdlib's ssl, side by side
in one run: an echo server and a client on 127.0.0.1 in one event loop, the
same certificate and group (X25519, TLS 1.3) on every side.

Rows: (a) connections per second, each a full handshake plus one echoed
request; (b) MB/s over one connection, the client writing 64 KiB chunks that
the server reads. Pairs: ssl <-> ssl (the reference), velk client -> ssl
server, ssl client -> velk server, velk <-> velk; each figure is the best of
a few interleaved rounds, with its ratio to ssl <-> ssl.

usage: bench_asyncio.py [CONNECTIONS] [MEGABYTES]   (default 500 and 256)
"""
import asyncio
import pathlib
import ssl
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import pki as p  # noqa: E402
import velk  # noqa: E402

CHUNK = 64 << 10


def contexts(tmp):
    pki = p.Pki()
    (tmp / "chain.pem").write_bytes(pki.chain())
    (tmp / "ca.pem").write_bytes(p.pem(pki.ca))

    def server(kind):
        ctx = kind(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tmp / "chain.pem")
        ctx.set_ecdh_curve("X25519") if kind is velk.SSLContext else None
        return ctx

    def client(kind):
        ctx = kind(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(tmp / "ca.pem")
        ctx.set_ecdh_curve("X25519") if kind is velk.SSLContext else None
        return ctx

    return {name: (client(c), server(s)) for name, c, s in [
        ("ssl <-> ssl", ssl.SSLContext, ssl.SSLContext),
        ("velk client -> ssl server", velk.SSLContext, ssl.SSLContext),
        ("ssl client -> velk server", ssl.SSLContext, velk.SSLContext),
        ("velk <-> velk", velk.SSLContext, velk.SSLContext)]}


async def echo(reader, writer):
    """Echoes one line; after "bulk N" reads N bytes, then answers "done"."""
    try:
        line = await reader.readline()
        if line.startswith(b"bulk "):
            left = int(line.split()[1])
            while left:
                left -= len(await reader.read(min(left, 1 << 20)))
            writer.write(b"done\n")
        else:
            writer.write(line)
        await writer.drain()
    finally:
        writer.close()


async def connections_per_second(client_ctx, port, count):
    start = time.perf_counter()
    for _ in range(count):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=client_ctx,
                                                       server_hostname="localhost")
        writer.write(b"ping\n")
        assert await reader.readline() == b"ping\n"
        writer.close()
        await writer.wait_closed()
    return count / (time.perf_counter() - start)


async def megabytes_per_second(client_ctx, port, megabytes):
    """From the first byte written until the server has read them all."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=client_ctx, server_hostname="localhost")
    data = b"x" * CHUNK
    start = time.perf_counter()
    writer.write(b"bulk %d\n" % (megabytes << 20))
    for _ in range((megabytes << 20) // CHUNK):
        writer.write(data)
        await writer.drain()
    assert await reader.readline() == b"done\n"
    elapsed = time.perf_counter() - start
    writer.close()
    await writer.wait_closed()
    return megabytes / elapsed


async def run(count, megabytes, rounds=5):
    tmp = pathlib.Path(tempfile.mkdtemp())
    pairs = contexts(tmp)
    servers = {}
    for name, (_, server_ctx) in pairs.items():
        servers[name] = await asyncio.start_server(echo, "127.0.0.1", 0, ssl=server_ctx)
    ports = {name: s.sockets[0].getsockname()[1] for name, s in servers.items()}
    best = {(name, row): 0.0 for name in pairs for row in ("conn", "bulk")}
    for _ in range(rounds):
        for name, (client_ctx, _) in pairs.items():
            best[name, "conn"] = max(best[name, "conn"], await connections_per_second(client_ctx, ports[name], count))
            best[name, "bulk"] = max(best[name, "bulk"], await megabytes_per_second(client_ctx, ports[name], megabytes))
    for s in servers.values():
        s.close()
    print(f"{'':28} {'conn/s':>9} {'ratio':>7} {'MB/s':>9} {'ratio':>7}")
    ref_conn, ref_bulk = best["ssl <-> ssl", "conn"], best["ssl <-> ssl", "bulk"]
    for name in pairs:
        conn, bulk = best[name, "conn"], best[name, "bulk"]
        print(f"{name:28} {conn:9.0f} {conn / ref_conn:6.2f}x {bulk:9.0f} {bulk / ref_bulk:6.2f}x")


if __name__ == "__main__":
    asyncio.run(run(int(sys.argv[1]) if len(sys.argv) > 1 else 500, int(sys.argv[2]) if len(sys.argv) > 2 else 256))
