#!/usr/bin/env python3
"""An asyncio HTTPS server on velk that fingerprints each client, reached by
httpx with a velk.SSLContext shaped like chromium (velk's chromium preset,
or a ClientHello capture given on the command line), and by httpx with
Python's own ssl for comparison.

The server is plain asyncio (asyncio.start_server with a velk.SSLContext);
velk.client_fingerprint() gives the JA4 of each client's ClientHello.

usage: asyncio_fingerprint_server.py [CHROMIUM_CAPTURE]
"""
import asyncio
import pathlib
import shutil
import ssl
import sys
import tempfile

import httpx

import velk
from fingerprint_server import HOST, fingerprint_like, make_certificate


async def serve(reader, writer, seen):
    fp = velk.client_fingerprint(writer.get_extra_info("ssl_object"))
    seen.append(fp.ja4_string() if fp else "-")
    await reader.readuntil(b"\r\n\r\n")
    body = b"hello from a velk asyncio server\n"
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    await writer.drain()
    writer.close()


async def request(port, ctx):
    transport = httpx.AsyncHTTPTransport(verify=ctx, http2=True)
    async with httpx.AsyncClient(transport=transport) as client:
        # The certificate names HOST; connect to 127.0.0.1 under that name.
        response = await client.get(f"https://127.0.0.1:{port}/", headers={"Host": HOST},
                                    extensions={"sni_hostname": HOST})
    return response


async def main(capture):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velk-asyncio-demo-"))
    try:
        ca_pem, cert_pem, key_pem = make_certificate(tmp)
        (tmp / "chain.pem").write_bytes(cert_pem + key_pem)
        server_ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_ctx.load_cert_chain(tmp / "chain.pem")
        server_ctx.set_alpn_protocols(["http/1.1"])
        seen = []
        server = await asyncio.start_server(lambda r, w: serve(r, w, seen), "127.0.0.1", 0, ssl=server_ctx)
        port = server.sockets[0].getsockname()[1]

        shaped = velk.SSLContext()
        shaped.load_verify_locations(ca_pem)
        shaped.fingerprint = fingerprint_like(capture)
        stdlib = ssl.create_default_context(cafile=str(ca_pem))
        print(f"velk asyncio server on 127.0.0.1:{port}\n")
        print(f"{'client':34} {'status':7} {'HTTP':9} JA4 seen by the server")
        ok = True
        for name, ctx in (("httpx + velk (chromium-shaped)", shaped), ("httpx + Python ssl", stdlib)):
            response = await request(port, ctx)
            ok = ok and response.status_code == 200
            print(f"{name:34} {response.status_code:<7} {response.http_version:9} {seen[-1]}")
        reference = velk.Fingerprint.from_capture(capture).ja4_string()
        print(f"{'chromium capture':34} {'':7} {'':9} {reference}")
        server.close()
        await server.wait_closed()
        return 0 if ok and len(seen) == 2 else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        capture = pathlib.Path(sys.argv[1]).read_bytes()
    else:
        capture = bytes.fromhex(velk.presets.info("chromium")["capture"]["bytes"])
    sys.exit(asyncio.run(main(capture)))
