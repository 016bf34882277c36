#!/usr/bin/env python3
"""Captures how the browsers installed here speak to an HTTP proxy and adds
it to their velk presets (the "proxy" entry of
python/velk/presets/<browser>-<version>.json): the header lines of the
CONNECT request that opens a tunnel to an https:// page, in order with the
browser's names and values, and the header lines of a plain http:// page's
request in absolute form (what the browser sends a proxy instead of its
usual lines). The target's host and port are kept as places (null).
Headless chromium's "HeadlessChrome" in the user agent is written as
"Chrome".

A local proxy (asyncio, 127.0.0.1, an ephemeral port) keeps each request
head and relays the tunnel to a local TLS server (the test PKI) that
answers every request with a small page; plain requests are answered by
the proxy itself. chromium runs with --proxy-server and
--ignore-certificate-errors, firefox-esr with its proxy preferences in a
fresh profile and the test CA added by certutil (libnss3-tools).

usage: make_proxy_profiles.py   (with the velk package importable)
"""
import asyncio
import ssl
import sys

from browser_capture import (HOST, browse_until, chromium, firefox, installed, pki_directory, request_head,
                             update_preset, without_headless)

PAGE = b"<!doctype html><html><head><title>velk</title></head><body>velk</body></html>"


def firefox_via(proxy_port, url, directory):
    return firefox(directory, url, {
        "network.proxy.type": 1, "network.proxy.http": "127.0.0.1", "network.proxy.http_port": proxy_port,
        "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": proxy_port,
        "network.proxy.no_proxies_on": "", "network.proxy.allow_hijacking_localhost": True,
        "dom.security.https_first": False, "dom.security.https_only_mode": False,
    })


BROWSERS = [
    ("chromium", "chromium", lambda proxy_port, url, directory: chromium(
        directory / "chromium", url, "--ignore-certificate-errors",
        "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
        f"--proxy-server=http://127.0.0.1:{proxy_port}")),
    ("firefox", "firefox-esr", firefox_via),
]


async def _page_server(directory):
    """The tunnel's far end: TLS, any request answered with PAGE."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(directory / "chain.pem")
    ctx.set_alpn_protocols(["http/1.1"])

    async def handle(reader, writer):
        try:
            while True:
                await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: %d\r\n\r\n" % len(PAGE)
                             + PAGE)
                await writer.drain()
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    return await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx)


async def _relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def capture(command_for, directory, scheme):
    """The first request head the browser sends the proxy for HOST: a
    CONNECT (scheme "https") or an absolute-form GET (scheme "http")."""
    seen = {}
    page = await _page_server(directory)
    page_port = page.sockets[0].getsockname()[1]

    async def handle(reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            request_line, headers = request_head(head)
            method, target = request_line.split(" ")[:2]
            ours = HOST in target
            if method == "CONNECT":
                if ours and scheme == "https":
                    seen.setdefault("head", (request_line, headers))
                    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", page_port)
                    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    await asyncio.gather(_relay(reader, up_writer), _relay(up_reader, writer))
                    return
                writer.write(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")
            elif ours and scheme == "http":
                seen.setdefault("head", (request_line, headers))
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: %d\r\n\r\n" % len(PAGE)
                             + PAGE)
            else:
                writer.write(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")
            await writer.drain()
        except (asyncio.TimeoutError, asyncio.CancelledError, asyncio.IncompleteReadError, ConnectionError,
                ValueError, IndexError):
            pass
        finally:
            writer.close()

    proxy = await asyncio.start_server(handle, "127.0.0.1", 0)
    try:
        await browse_until(command_for(proxy.sockets[0].getsockname()[1], f"{scheme}://{HOST}/", directory),
                           lambda: "head" in seen)
    finally:
        proxy.close()
        page.close()
    return seen.get("head")


def _places(headers, authority):
    """The target's host and port as places (null)."""
    return [[name, None if value == authority else value] for name, value in without_headless(headers)]


def proxy_profile(connect, absolute):
    request_line, headers = connect
    absolute_line, absolute_headers = absolute
    return {
        "connect": {"request_line": request_line.replace(f"{HOST}:443", "{authority}"),
                    "headers": _places(headers, f"{HOST}:443")},
        "absolute_form": {"request_line": absolute_line.replace(f"http://{HOST}/", "{url}"),
                          "headers": _places(absolute_headers, HOST)},
    }


def main():
    with pki_directory("velk-proxy-") as directory:
        for name, executable, command_for in installed(BROWSERS):
            connect = asyncio.run(capture(command_for, directory, "https"))
            absolute = asyncio.run(capture(command_for, directory, "http"))
            if connect is None or absolute is None:
                print(f"{name}: incomplete capture (CONNECT {connect is not None}, absolute form "
                      f"{absolute is not None})", file=sys.stderr)
                continue
            entry = update_preset(name, "proxy", executable, proxy_profile(connect, absolute))
            print(f"{name}: CONNECT " + ", ".join(n for n, _ in entry["connect"]["headers"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
