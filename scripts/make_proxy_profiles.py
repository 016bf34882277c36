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
import json
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "scripts"))

import pki as p  # noqa: E402
from make_http2_profiles import HOST, provenance, without_headless  # noqa: E402
import velk  # noqa: E402

PRESETS = ROOT / "python" / "velk" / "presets"
PAGE = b"<!doctype html><html><head><title>velk</title></head><body>velk</body></html>"


def chromium(proxy_port, url, directory):
    return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--ignore-certificate-errors", "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
            f"--user-data-dir={directory / 'chromium'}", f"--proxy-server=http://127.0.0.1:{proxy_port}", url]


def firefox(proxy_port, url, directory):
    profile_dir = pathlib.Path(tempfile.mkdtemp(dir=directory))
    prefs = {
        "network.proxy.type": 1, "network.proxy.http": "127.0.0.1", "network.proxy.http_port": proxy_port,
        "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": proxy_port,
        "network.proxy.no_proxies_on": "", "network.proxy.allow_hijacking_localhost": True,
        "dom.security.https_first": False, "dom.security.https_only_mode": False,
        "browser.shell.checkDefaultBrowser": False, "app.update.enabled": False,
        "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
    }
    (profile_dir / "user.js").write_text("".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n"
                                                 for k, v in prefs.items()))
    db = f"sql:{profile_dir}"
    subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-n", "velk test CA", "-t", "C,,", "-i", str(directory / "ca.pem"),
                    "-d", db], check=True, capture_output=True)
    return ["firefox-esr", "--headless", "--no-remote", "--profile", str(profile_dir), url]


BROWSERS = [("chromium", "chromium", chromium), ("firefox", "firefox-esr", firefox)]


def _lines(head):
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], [[name, value.strip()] for name, value in (line.split(":", 1) for line in lines[1:] if line)]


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
            request_line, headers = _lines(head)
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
    port = proxy.sockets[0].getsockname()[1]
    browser = subprocess.Popen(command_for(port, f"{scheme}://{HOST}/", directory), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if "head" in seen:
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)
    finally:
        browser.kill()
        browser.wait()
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
    directory = pathlib.Path(tempfile.mkdtemp(prefix="velk-proxy-"))
    try:
        pki = p.Pki()
        (directory / "chain.pem").write_bytes(pki.chain())
        (directory / "ca.pem").write_bytes(p.pem(pki.ca))
        for name, executable, command_for in BROWSERS:
            if not shutil.which(executable):
                print(f"{name}: not installed, skipped", file=sys.stderr)
                continue
            connect = asyncio.run(capture(command_for, directory, "https"))
            absolute = asyncio.run(capture(command_for, directory, "http"))
            if connect is None or absolute is None:
                print(f"{name}: incomplete capture (CONNECT {connect is not None}, absolute form "
                      f"{absolute is not None})", file=sys.stderr)
                continue
            preset = PRESETS / f"{velk.presets.info(name)['name']}.json"
            data = json.loads(preset.read_text())
            data["proxy"] = {**provenance(executable), **proxy_profile(connect, absolute)}
            preset.write_text(json.dumps(data, indent=1) + "\n")
            print(f"{name}: CONNECT " + ", ".join(n for n, _ in data["proxy"]["connect"]["headers"]))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
