#!/usr/bin/env python3
"""velk.http against httpx's own HTTP/2 over the stdlib's ssl, side by side
in one run, both talking to nghttpd (nghttp2's HTTP/2 server, C, its own
process) on 127.0.0.1 serving a 1 KiB file.

Rows, in requests per second: (a) one after another over one HTTP/2
connection, sync and asyncio; (b) 50 at a time over one connection
(asyncio); (c) each over a fresh connection (TCP, TLS handshake, HTTP/2
preface, one request), sync and asyncio. Each figure is the best of a few interleaved
rounds, with its ratio velk / httpx. Then response bodies decoded (gzip,
br, zstd; 32 MiB in 64 KiB received chunks) by velk's bounded decoders and
by httpx's, in MB/s, with the largest piece each hands the caller.

usage: bench_http.py [REQUESTS] [FRESH]   (default 3000 and 300)
"""
import asyncio
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import httpx

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import pki as p  # noqa: E402
import velk.http  # noqa: E402

ROUNDS = 5
BATCH = 50


def start_nghttpd(tmp):
    pki = p.Pki()
    (tmp / "key.pem").write_bytes(p.key_pem(pki.leaf_key))
    (tmp / "cert.pem").write_bytes(p.pem(pki.leaf))
    (tmp / "ca.pem").write_bytes(p.pem(pki.ca))
    docs = tmp / "docs"
    docs.mkdir()
    (docs / "small").write_bytes(b"x" * 1024)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["nghttpd", "-a", "127.0.0.1", "-d", str(docs), str(port), str(tmp / "key.pem"),
                               str(tmp / "cert.pem")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return server, f"https://localhost:{port}/small"
        except OSError:
            time.sleep(0.05)
    server.kill()
    raise SystemExit("nghttpd did not start")


def clients(ca):
    """Each side makes its TLS context once and a client per use of it."""
    stdlib = ssl.create_default_context(cafile=str(ca))
    shaped = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    shaped.load_verify_locations(str(ca))
    return {
        "velk": (lambda: httpx.Client(transport=velk.http.Transport("chromium", verify=shaped)),
                 lambda: httpx.AsyncClient(transport=velk.http.AsyncTransport("chromium", verify=shaped))),
        "httpx": (lambda: httpx.Client(http2=True, verify=stdlib),
                  lambda: httpx.AsyncClient(http2=True, verify=stdlib)),
    }


def sequential(make, url, n):
    with make() as client:
        client.get(url)
        start = time.perf_counter()
        for _ in range(n):
            client.get(url).content
        return n / (time.perf_counter() - start)


def async_sequential(make, url, n):
    async def run():
        async with make() as client:
            await client.get(url)
            start = time.perf_counter()
            for _ in range(n):
                (await client.get(url)).content
            return n / (time.perf_counter() - start)
    return asyncio.run(run())


def async_concurrent(make, url, n):
    async def run():
        async with make() as client:
            await client.get(url)
            start = time.perf_counter()
            for _ in range(n // BATCH):
                await asyncio.gather(*[client.get(url) for _ in range(BATCH)])
            return (n // BATCH * BATCH) / (time.perf_counter() - start)
    return asyncio.run(run())


def fresh(make, url, n):
    start = time.perf_counter()
    for _ in range(n):
        with make() as client:
            client.get(url).content
    return n / (time.perf_counter() - start)


def async_fresh(make, url, n):
    async def run():
        start = time.perf_counter()
        for _ in range(n):
            async with make() as client:
                (await client.get(url)).content
        return n / (time.perf_counter() - start)
    return asyncio.run(run())


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    fresh_count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    if not shutil.which("nghttpd"):
        raise SystemExit("bench_http.py needs nghttpd (Debian's nghttp2-server)")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velk-bench-http-"))
    server, url = start_nghttpd(tmp)
    try:
        made = clients(tmp / "ca.pem")
        rows = [("one connection, sync", lambda m: sequential(m[0], url, requests)),
                ("one connection, asyncio", lambda m: async_sequential(m[1], url, requests)),
                (f"one connection, asyncio, {BATCH} at a time", lambda m: async_concurrent(m[1], url, requests)),
                ("fresh connections, sync", lambda m: fresh(m[0], url, fresh_count)),
                ("fresh connections, asyncio", lambda m: async_fresh(m[1], url, fresh_count))]
        print(f"velk.http (chromium preset) vs httpx HTTP/2 over ssl, nghttpd, best of {ROUNDS}, requests/s")
        for label, measure in rows:
            best = {"velk": 0.0, "httpx": 0.0}
            for _ in range(ROUNDS):
                for name in best:
                    best[name] = max(best[name], measure(made[name]))
            print(f"  {label:<42} velk {best['velk']:8.0f}   httpx {best['httpx']:8.0f}   "
                  f"ratio {best['velk'] / best['httpx']:.2f}")
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def decoding_rows():
    import gzip
    import os
    import brotli
    import httpx._decoders as theirs
    import zstandard
    from velk.http import _decode
    data = os.urandom(1 << 16).hex().encode() * 256  # 32 MiB that compresses about 2:1
    encoded = {"gzip": gzip.compress(data, 6), "br": brotli.compress(data, quality=4),
               "zstd": zstandard.ZstdCompressor(level=3).compress(data)}
    makers = {"gzip": (lambda: _decode._Zlib("gzip"), theirs.GZipDecoder),
              "br": (_decode._Brotli, theirs.BrotliDecoder), "zstd": (_decode._Zstd, theirs.ZStandardDecoder)}
    chunk = 1 << 16
    print(f"decoding 32 MiB bodies, best of {ROUNDS}, MB/s (largest piece handed to the caller)")
    for name, body in encoded.items():
        best = {"velk": 0.0, "httpx": 0.0}
        largest = {"velk": 0, "httpx": 0}
        for _ in range(ROUNDS):
            start, decoder, total = time.perf_counter(), makers[name][0](), 0
            for at in range(0, len(body), chunk):
                for piece in decoder.feed(body[at:at + chunk]):
                    total, largest["velk"] = total + len(piece), max(largest["velk"], len(piece))
            best["velk"] = max(best["velk"], total / (time.perf_counter() - start) / 1e6)
            start, decoder, total = time.perf_counter(), makers[name][1](), 0
            for at in range(0, len(body), chunk):
                piece = decoder.decode(body[at:at + chunk])
                total, largest["httpx"] = total + len(piece), max(largest["httpx"], len(piece))
            total += len(decoder.flush())
            best["httpx"] = max(best["httpx"], total / (time.perf_counter() - start) / 1e6)
        print(f"  {name:<42} velk {best['velk']:8.0f}   httpx {best['httpx']:8.0f}   "
              f"ratio {best['velk'] / best['httpx']:.2f}   pieces up to {largest['velk']} / {largest['httpx']} bytes")


if __name__ == "__main__":
    main()
    decoding_rows()
