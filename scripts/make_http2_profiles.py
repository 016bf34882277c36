#!/usr/bin/env python3
"""Captures how the browsers installed here start an HTTP/2 connection and
adds it to their velk presets (the "http2" entry of
python/velk/presets/<browser>-<version>.json): SETTINGS in order,
connection and stream WINDOW_UPDATE, PRIORITY frames, first stream id,
HEADERS priority, and a navigation request's headers in order, with the
capture's Akamai string. Headless chromium's "HeadlessChrome" in the
user agent is written as "Chrome".

A local TLS server (velk, ALPN h2, a test CA) reads each browser's first
flight: chromium runs with --ignore-certificate-errors, firefox-esr with the
test CA added to its profile by certutil (libnss3-tools).

usage: make_http2_profiles.py   (with the velk package importable)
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

import pki as p  # noqa: E402
import velk  # noqa: E402
from velk._h2fingerprint import profile  # noqa: E402

PRESETS = ROOT / "python" / "velk" / "presets"
HOST = "example.test"


def chromium(port, directory):
    return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--ignore-certificate-errors", f"--user-data-dir={directory / 'chromium'}",
            f"--host-resolver-rules=MAP {HOST}:{port} 127.0.0.1:{port}", f"https://{HOST}:{port}/"]


def firefox(port, directory):
    profile_dir = directory / "firefox"
    profile_dir.mkdir()
    (profile_dir / "user.js").write_text(
        f'user_pref("network.dns.localDomains", "{HOST}");\n'
        'user_pref("network.dns.disableIPv6", true);\n'
        'user_pref("browser.shell.checkDefaultBrowser", false);\n'
        'user_pref("app.update.enabled", false);\n'
        'user_pref("network.captive-portal-service.enabled", false);\n'
        'user_pref("network.connectivity-service.enabled", false);\n')
    db = f"sql:{profile_dir}"
    subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-n", "velk test CA", "-t", "C,,", "-i", str(directory / "ca.pem"),
                    "-d", db], check=True, capture_output=True)
    return ["firefox-esr", "--headless", "--no-remote", "--profile", str(profile_dir), f"https://{HOST}:{port}/"]


BROWSERS = [("chromium", "chromium", chromium), ("firefox", "firefox-esr", firefox)]


async def first_flight(command_for, directory):
    """The browser's first bytes over HTTP/2, up to a moment after its first
    request (so that a stream WINDOW_UPDATE sent after it is seen)."""
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(directory / "chain.pem")
    ctx.set_alpn_protocols(["h2"])
    flights = []

    async def handle(reader, writer):
        data = b""
        try:
            while profile(data) is None:
                chunk = await asyncio.wait_for(reader.read(65536), 20)
                if not chunk:
                    return
                data += chunk
            try:
                data += await asyncio.wait_for(reader.read(65536), 0.5)
            except asyncio.TimeoutError:
                pass
            flights.append(data)
        except (asyncio.TimeoutError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx)
    port = server.sockets[0].getsockname()[1]
    browser = subprocess.Popen(command_for(port, directory), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if flights:
                break
            await asyncio.sleep(0.1)
    finally:
        browser.kill()
        browser.wait()
        server.close()
    return flights[0] if flights else None


def without_headless(found):
    for pair in found["headers"]:
        if pair[0] == "user-agent":
            pair[1] = pair[1].replace("HeadlessChrome", "Chrome")
    return found


def main():
    directory = pathlib.Path(tempfile.mkdtemp(prefix="velk-http2-"))
    try:
        pki = p.Pki()
        (directory / "chain.pem").write_bytes(pki.chain())
        (directory / "ca.pem").write_bytes(p.pem(pki.ca))
        for name, executable, command_for in BROWSERS:
            if not shutil.which(executable):
                print(f"{name}: not installed, skipped", file=sys.stderr)
                continue
            flight = asyncio.run(first_flight(command_for, directory))
            if flight is None:
                print(f"{name}: no HTTP/2 request captured", file=sys.stderr)
                continue
            preset = PRESETS / f"{velk.presets.info(name)['name']}.json"
            data = json.loads(preset.read_text())
            data["http2"] = {"request": "navigation", **without_headless(profile(flight))}
            preset.write_text(json.dumps(data, indent=1) + "\n")
            print(f"{name}: {data['http2']['akamai']}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
