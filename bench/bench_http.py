#!/usr/bin/env python3
"""velk.http beside curl_cffi (libcurl, nghttp2 and BoringSSL behind a
Python API) and httpx's own HTTP/2 over the stdlib's ssl, in one run, all
talking to nghttpd (nghttp2's HTTP/2 server, C, its own process) on
127.0.0.1. velk and curl_cffi both speak as chromium.

Workloads, each timed as the best of a few interleaved rounds (in ms):
500 sequential 1 KiB GETs over one HTTP/2 connection (sync, and asyncio);
100 fresh connections with one GET each (TCP, TLS handshake, HTTP/2
preface, one request; sync and asyncio); asyncio, 10 batches of 50
concurrent GETs over one connection; one 64 MiB download (sync); a 64-way
asyncio download (64 concurrent GETs of 1 MiB each). Each row prints
velk's time divided by curl_cffi's and by httpx's (below 1: velk is
faster). Then response bodies decoded (gzip, br, zstd; 32 MiB in 64 KiB
received chunks) by velk's bounded decoders and by httpx's, in MB/s, with
the largest piece each hands the caller.

curl_cffi is pinned in requirements-dev.txt; where it is not installed
its column reads "-".

usage: bench_http.py [REQUESTS] [FRESH] [ROUNDS]   (default 500, 100 and 5)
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

try:
    import curl_cffi.requests as curl_requests
except ImportError:  # the column reads "-"
    curl_requests = None

ROUNDS = 5
BATCH = 50
LARGE = 64 << 20
PARALLEL = 64
PIECE = 1 << 20


def start_nghttpd(tmp):
    pki = p.Pki()
    (tmp / "key.pem").write_bytes(p.key_pem(pki.leaf_key))
    (tmp / "cert.pem").write_bytes(p.pem(pki.leaf))
    (tmp / "ca.pem").write_bytes(p.pem(pki.ca))
    docs = tmp / "docs"
    docs.mkdir()
    (docs / "small").write_bytes(b"x" * 1024)
    (docs / "piece").write_bytes(b"p" * PIECE)
    (docs / "large").write_bytes(b"l" * LARGE)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["nghttpd", "-a", "127.0.0.1", "-d", str(docs), str(port), str(tmp / "key.pem"),
                               str(tmp / "cert.pem")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            # By address (the certificate names it): for "localhost" libcurl
            # tries ::1 too, which stalled its fresh connections ~100 ms at times.
            return server, f"https://127.0.0.1:{port}/"
        except OSError:
            time.sleep(0.05)
    server.kill()
    raise SystemExit("nghttpd did not start")


class _CurlAsync:
    """curl_cffi's AsyncSession with as many handles as the widest row
    runs at once (its default, 10, would queue the rest)."""

    def __init__(self, ca):
        self.session = curl_requests.AsyncSession(impersonate="chrome", verify=str(ca), max_clients=PARALLEL)

    async def __aenter__(self):
        return self.session

    async def __aexit__(self, *exc):
        await self.session.close()


def clients(ca):
    """Each side makes its TLS context once and a client per use of it:
    (sync client, asyncio client), used as context managers with .get."""
    stdlib = ssl.create_default_context(cafile=str(ca))
    shaped = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    shaped.load_verify_locations(str(ca))
    made = {
        "velk": (lambda: httpx.Client(transport=velk.http.Transport("chromium", verify=shaped)),
                 lambda: httpx.AsyncClient(transport=velk.http.AsyncTransport("chromium", verify=shaped))),
        "httpx": (lambda: httpx.Client(http2=True, verify=stdlib),
                  lambda: httpx.AsyncClient(http2=True, verify=stdlib)),
    }
    if curl_requests is not None:
        made["curl_cffi"] = (lambda: curl_requests.Session(impersonate="chrome", verify=str(ca)),
                             lambda: _CurlAsync(ca))
    return made


def sequential(make, url, n):
    with make() as client:
        client.get(url)
        start = time.perf_counter()
        for _ in range(n):
            client.get(url).content
        return time.perf_counter() - start


def async_sequential(make, url, n):
    async def run():
        async with make() as client:
            await client.get(url)
            start = time.perf_counter()
            for _ in range(n):
                (await client.get(url)).content
            return time.perf_counter() - start
    return asyncio.run(run())


def async_concurrent(make, url, n, width):
    async def run():
        async with make() as client:
            await client.get(url)
            start = time.perf_counter()
            for _ in range(n):
                for response in await asyncio.gather(*[client.get(url) for _ in range(width)]):
                    response.content
            return time.perf_counter() - start
    return asyncio.run(run())


def fresh(make, url, n):
    start = time.perf_counter()
    for _ in range(n):
        with make() as client:
            client.get(url).content
    return time.perf_counter() - start


def async_fresh(make, url, n):
    async def run():
        start = time.perf_counter()
        for _ in range(n):
            async with make() as client:
                (await client.get(url)).content
        return time.perf_counter() - start
    return asyncio.run(run())


def download(make, url, warm):
    with make() as client:
        client.get(warm)
        start = time.perf_counter()
        assert len(client.get(url).content) == LARGE
        return time.perf_counter() - start


def rows(base, requests, fresh_count):
    small, piece, large = base + "small", base + "piece", base + "large"
    return [
        (f"{requests} sequential GETs, one connection, sync", lambda m: sequential(m[0], small, requests)),
        (f"{requests} sequential GETs, one connection, asyncio", lambda m: async_sequential(m[1], small, requests)),
        (f"{fresh_count} fresh connections, sync", lambda m: fresh(m[0], small, fresh_count)),
        (f"{fresh_count} fresh connections, asyncio", lambda m: async_fresh(m[1], small, fresh_count)),
        (f"asyncio, {max(1, requests // BATCH)} x {BATCH} concurrent GETs",
         lambda m: async_concurrent(m[1], small, max(1, requests // BATCH), BATCH)),
        (f"one {LARGE >> 20} MiB download, sync", lambda m: download(m[0], large, small)),
        (f"asyncio, {PARALLEL} concurrent {PIECE >> 20} MiB downloads",
         lambda m: async_concurrent(m[1], piece, 1, PARALLEL)),
    ]


def ratio(best, name):
    return f"{best['velk'] / best[name]:5.2f}" if name in best else "    -"


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    fresh_count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else ROUNDS
    if not shutil.which("nghttpd"):
        raise SystemExit("bench_http.py needs nghttpd (Debian's nghttp2-server)")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velk-bench-http-"))
    server, base = start_nghttpd(tmp)
    try:
        made = clients(tmp / "ca.pem")
        if curl_requests is None:
            print("curl_cffi is not installed: its column reads -")
        print(f"velk.http and curl_cffi (chromium), httpx HTTP/2 over ssl; nghttpd; best of {rounds}, ms")
        print(f"  {'workload':<46} {'velk':>8} {'curl_cffi':>9} {'httpx':>8}   velk/curl_cffi  velk/httpx")
        for label, measure in rows(base, requests, fresh_count):
            best = {}
            for _ in range(rounds):
                for name, make in made.items():
                    best[name] = min(best.get(name, float("inf")), measure(make))
            curl = f"{best['curl_cffi'] * 1e3:9.0f}" if "curl_cffi" in best else f"{'-':>9}"
            print(f"  {label:<46} {best['velk'] * 1e3:8.0f} {curl} {best['httpx'] * 1e3:8.0f}   "
                  f"{ratio(best, 'curl_cffi'):>14}  {ratio(best, 'httpx'):>10}", flush=True)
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
