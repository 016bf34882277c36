#!/usr/bin/env python3
"""Captures how the browsers installed here start an HTTP/2 connection and
adds it to their velk presets (the "http2" entry of
python/velk/presets/<browser>-<version>.json): SETTINGS in order,
connection and stream WINDOW_UPDATE, PRIORITY frames, first stream id,
pseudo-header order, the capture's Akamai string, and per kind of request
(navigation, subresource, fetch) the header order with the browser's values,
the places of cookie, referer, origin and a body's headers, and the HEADERS
priority fields. The browser loads a page that sets two cookies, shows an
image, fetches, posts and navigates on; every request is kept under
"captured". The same page is then loaded from a server without h2, and
the HTTP/1.1 header lines of each kind go into the "http1" entry, names in
the browser's case. Headless chromium's "HeadlessChrome" in the user agent
is written as "Chrome".

A local TLS server (velk; ALPN h2 with the h2 package, or http/1.1; a test
CA) reads each browser's first flight and answers its requests: chromium
runs with --ignore-certificate-errors, firefox-esr with the test CA added
to a fresh profile by certutil (libnss3-tools).

usage: make_http2_profiles.py   (with the velk package importable)
"""
import asyncio
import ssl
import sys

from browser_capture import (HOST, browse_until, h2_server, installed, page_browsers, pki_directory, request_head,
                             update_preset, without_headless)
import velk
from velk._h2fingerprint import profile

BROWSERS = page_browsers(lambda port: f"MAP {HOST}:{port} 127.0.0.1:{port}")


PAGE = b"""<!doctype html><html><head><title>velk</title></head><body>
<img src="/image.png" alt="">
<script>
fetch("/api").then(r => r.text())
  .then(() => fetch("/form", {method: "POST", headers: {"content-type": "application/json"}, body: "{}"}))
  .then(r => r.text()).then(() => { location.href = "/next"; });
</script></body></html>
"""
# A 1x1 transparent PNG.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")
# What the page makes the browser ask for, and the kind of request each is.
KINDS = {"/": "navigation", "/image.png": "subresource", "/api": "fetch", "/form": "fetch_post",
         "/next": "navigation_with_cookies"}


def _answer(path):
    if path == "/":
        return [("content-type", "text/html"), ("set-cookie", "velk_a=1; Path=/; Secure"),
                ("set-cookie", "velk_b=2; Path=/; Secure")], PAGE
    if path == "/image.png":
        return [("content-type", "image/png")], PIXEL
    if path == "/next":
        return [("content-type", "text/html")], b"<!doctype html><title>done</title>"
    return [("content-type", "application/json")], b"{}"


async def with_browser(handle, alpn, command_for, directory, done):
    """Serves |handle| over TLS with |alpn| while the browser loads the page,
    until done() or 30 s."""
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(directory / "chain.pem")
    ctx.set_alpn_protocols(alpn)
    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx)
    try:
        await browse_until(command_for(server.sockets[0].getsockname()[1], directory), done)
    finally:
        server.close()


async def browse(command_for, directory):
    """The browser's first flight over HTTP/2 (its bytes up to a moment after
    its first request) and every request it makes on that connection while
    loading a page that sets two cookies, shows an image, fetches, posts and
    navigates on, each with its HEADERS priority fields."""
    import h2.events
    import h2.exceptions
    seen = {"flight": None, "requests": {}}

    async def handle(reader, writer):
        conn = h2_server()
        writer.write(conn.data_to_send())
        data = b""
        try:
            while True:
                chunk = await asyncio.wait_for(reader.read(65536), 30)
                if not chunk:
                    return
                if seen["flight"] is None:
                    data += chunk
                    if profile(data) is not None:
                        seen["flight"] = data
                for event in conn.receive_data(chunk):
                    if isinstance(event, h2.events.RequestReceived):
                        headers = [list(pair) for pair in event.headers]
                        path = dict(event.headers)[":path"]
                        priority = event.priority_updated
                        if path in KINDS and KINDS[path] not in seen["requests"]:
                            seen["requests"][KINDS[path]] = {
                                "stream_id": event.stream_id, "headers": headers,
                                "priority": None if priority is None else {
                                    "exclusive": int(priority.exclusive), "depends_on": priority.depends_on,
                                    "weight": priority.weight}}
                        extra, body = _answer(path)
                        conn.send_headers(event.stream_id, [(":status", "200"), *extra,
                                                            ("content-length", str(len(body)))])
                        conn.send_data(event.stream_id, body, end_stream=True)
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                writer.write(conn.data_to_send())
                await writer.drain()
        except (asyncio.TimeoutError, asyncio.CancelledError, ConnectionError, ssl.SSLError,
                h2.exceptions.H2Error):
            pass
        finally:
            writer.close()

    await with_browser(handle, ["h2"], command_for, directory,
                       lambda: seen["flight"] is not None and len(seen["requests"]) == len(KINDS))
    return seen


async def browse_http11(command_for, directory):
    """The same page over HTTP/1.1 (a server without h2): each request's
    header lines as sent, names in the browser's case."""
    seen = {}

    async def handle(reader, writer):
        try:
            while True:
                request_line, headers = request_head(await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30))
                target = request_line.split(" ")[1]
                length = int(next((v for n, v in headers if n.lower() == "content-length"), "0"))
                if length:
                    await reader.readexactly(length)
                if target in KINDS and KINDS[target] not in seen:
                    seen[KINDS[target]] = {"headers": headers}
                extra, body = _answer(target)
                fields = "".join(f"{k}: {v}\r\n" for k, v in extra)
                writer.write(f"HTTP/1.1 200 OK\r\n{fields}content-length: {len(body)}\r\n\r\n".encode() + body)
                await writer.drain()
        except (asyncio.TimeoutError, asyncio.CancelledError, asyncio.IncompleteReadError, ConnectionError,
                ssl.SSLError, IndexError, ValueError):
            pass
        finally:
            writer.close()

    await with_browser(handle, ["http/1.1"], command_for, directory, lambda: len(seen) == len(KINDS))
    return seen


# Headers a template holds only as a place: sent when the request has them.
FROM_REQUEST = {"cookie", "referer", "origin", "content-length", "content-type", "host"}


def template(first, second):
    """The regular headers of |first| in order with their values, plus the
    places of what only |second| has (cookie, referer, origin, a body's
    headers), each after the header it follows there; cookie once."""
    out = []
    for name, value in first:
        if not name.startswith(":") and name not in (n for n, _ in out):
            out.append([name, None if name.lower() in FROM_REQUEST else value])
    previous = None
    for name, _ in second:
        if name.startswith(":"):
            continue
        if name not in (n for n, _ in out):
            at = 0 if previous is None else [n for n, _ in out].index(previous) + 1
            out.insert(at, [name, None])
        previous = name
    return out


def http11_profile(seen):
    """The preset's "http1" entry: per kind the header lines in order with
    the browser's names and values (Host, cookie, referer, origin and a
    body's headers as places)."""
    requests = {kind: {"headers": without_headless(value["headers"])} for kind, value in seen.items()}
    return {
        "requests": {
            "navigation": {"headers": template(requests["navigation"]["headers"],
                                               requests["navigation_with_cookies"]["headers"])},
            "subresource": {"headers": template(requests["subresource"]["headers"], [])},
            "fetch": {"headers": template(requests["fetch"]["headers"], requests["fetch_post"]["headers"])},
        },
        "captured": requests,
    }


def http2_profile(seen):
    """The preset's "http2" entry from what the browser sent."""
    found = profile(seen["flight"])
    requests = {kind: {**value, "headers": without_headless(value["headers"])}
                for kind, value in seen["requests"].items()}
    navigation = requests["navigation"]
    return {
        "settings": found["settings"],
        "grease_setting": False,
        "connection_window_update": found["connection_window_update"],
        "stream_window_update": found["stream_window_update"],
        "priority_frames": found["priority_frames"],
        "first_stream_id": found["first_stream_id"],
        "pseudo_header_order": [name for name, _ in navigation["headers"] if name.startswith(":")],
        "split_cookies": sum(1 for name, _ in requests["subresource"]["headers"] if name == "cookie") > 1,
        "requests": {
            "navigation": {"headers": template(navigation["headers"], requests["navigation_with_cookies"]["headers"]),
                           "priority": navigation["priority"]},
            "subresource": {"headers": template(requests["subresource"]["headers"], []),
                            "priority": requests["subresource"]["priority"]},
            "fetch": {"headers": template(requests["fetch"]["headers"], requests["fetch_post"]["headers"]),
                      "priority": requests["fetch"]["priority"]},
        },
        "akamai": found["akamai"],
        "captured": requests,
    }


def main():
    with pki_directory("velk-http2-") as directory:
        for name, executable, command_for in installed(BROWSERS):
            seen = asyncio.run(browse(command_for, directory))
            missing = set(KINDS.values()) - set(seen["requests"])
            if seen["flight"] is None or missing:
                print(f"{name}: incomplete capture (missing {sorted(missing)})", file=sys.stderr)
                continue
            seen_http11 = asyncio.run(browse_http11(command_for, directory))
            missing = set(KINDS.values()) - set(seen_http11)
            if missing:
                print(f"{name}: incomplete HTTP/1.1 capture (missing {sorted(missing)})", file=sys.stderr)
                continue
            entry = update_preset(name, "http2", executable, http2_profile(seen))
            update_preset(name, "http1", executable, http11_profile(seen_http11))
            print(f"{name}: {entry['akamai']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
