#!/usr/bin/env python3
"""Captures how the browsers installed here open a WebSocket and adds it to
their velk presets (the "websocket" entry of
python/velk/presets/<browser>-<version>.json): the Upgrade request's header
lines in order with the browser's names and values (Host, Origin, Cookie,
Sec-WebSocket-Key, Sec-WebSocket-Protocol and Sec-Fetch-Site as places the
request fills; lines sent only to another site under "cross_site_lines"),
the Sec-WebSocket-Extensions offer, the Sec-Fetch-Site values, and the
ClientHello that opens the WebSocket's own connection (its record, ALPN
list and JA4, and "velk_ja4": what a velk server observes from velk
sending that record).

The browser loads a page (over HTTP/2) that sets two cookies and opens
four WebSockets: one to its own origin, one to its own origin with two
subprotocols, one to another site (https://example.test opening
wss://localhost) and one to another port of the same host; every Upgrade
request is kept under "captured". The server issues no session tickets,
so that every ClientHello is a first connection's. A second run has the
page's HTTP/2 server send SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441):
whether the browser then opens its WebSockets as extended CONNECT streams
goes into "http2" (with each CONNECT's header list, and the Upgrade
requests that still came over HTTP/1.1). Headless chromium's
"HeadlessChrome" in the user agent is written as "Chrome".

A local TLS server (velk; ALPN h2 and http/1.1; the test CA) records and
answers: chromium runs with --ignore-certificate-errors, firefox-esr with
the test CA added to a fresh profile by certutil (libnss3-tools).

usage: make_websocket_profiles.py   (with the velk package importable)
"""
import asyncio
import base64
import hashlib
import ssl
import sys

from browser_capture import (HOST, browse_until, h2_server, installed, page_browsers, pki_directory, request_head,
                             update_preset, without_headless)
from make_presets import observed_ja4
import velk
from velk._records import fingerprint_from_json_dict, fingerprint_to_json_dict

CROSS_HOST = "localhost"  # another site, in the test certificate too
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

PAGE = b"""<!doctype html><html><head><title>velk</title></head><body><script>
function open(url, protocols) {
  return new Promise(resolve => {
    const ws = protocols ? new WebSocket(url, protocols) : new WebSocket(url);
    ws.onmessage = () => { ws.close(); resolve(); };
    ws.onerror = () => resolve();
    ws.onclose = () => resolve();
  });
}
(async () => {
  await open("wss://" + location.host + "/ws");
  await open("wss://" + location.host + "/ws-protocols", ["chat", "json"]);
  await open("wss://CROSS:" + location.port + "/ws-cross");
  await open("wss://" + location.hostname + ":FRESH/ws-fresh");
  location.href = "/done";
})();
</script></body></html>
""".replace(b"CROSS", CROSS_HOST.encode())
# The WebSockets the page opens, and the kind of each.
KINDS = {"/ws": "same_origin", "/ws-protocols": "subprotocols", "/ws-cross": "cross_site",
         "/ws-fresh": "fresh_connection"}


BROWSERS = page_browsers(lambda port: f"MAP {HOST} 127.0.0.1")


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def tls_of(writer):
    """The connection's ClientHello: its record, ALPN list and JA4 (the
    record's, as the presets give it)."""
    record = velk.client_fingerprint(writer.get_extra_info("ssl_object"))
    return {"alpn": list(record.to_dict()["alpn"]), "ja4": record.ja4_string(),
            "record": fingerprint_to_json_dict(record)}


def _answer(path, seen):
    if path == "/":
        return [("content-type", "text/html"), ("set-cookie", "velk_a=1; Path=/; Secure"),
                ("set-cookie", "velk_b=2; Path=/; Secure")], PAGE.replace(b"FRESH", str(seen["fresh_port"]).encode())
    return [("content-type", "text/html")], b"<!doctype html><title>done</title>"


def _frame(text):
    """A server's unmasked text frame."""
    payload = text.encode()
    return bytes([0x81, len(payload)]) + payload


async def serve_http11(reader, writer, seen, tls):
    """Requests over HTTP/1.1: an Upgrade is recorded and accepted (101 and
    one text message); the page itself is served too."""
    while True:
        request_line, headers = request_head(await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30))
        target = request_line.split(" ")[1]
        fields = {name.lower(): value for name, value in headers}
        if fields.get("upgrade", "").lower() == "websocket":
            path = target.split("?")[0]
            if path in KINDS:
                seen["http1"].setdefault(KINDS[path], {"request_line": request_line, "headers": headers, "tls": tls})
            extra = ""
            if "sec-websocket-protocol" in fields:
                extra = f"Sec-WebSocket-Protocol: {fields['sec-websocket-protocol'].split(',')[0].strip()}\r\n"
            writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept_key(fields['sec-websocket-key'])}\r\n{extra}\r\n")
                         .encode() + _frame("ok"))
            await writer.drain()
            while await asyncio.wait_for(reader.read(65536), 30):
                pass
            return
        if target == "/done":
            seen["done"] = True
        extra, body = _answer(target, seen)
        lines_out = "".join(f"{k}: {v}\r\n" for k, v in extra)
        writer.write(f"HTTP/1.1 200 OK\r\n{lines_out}content-length: {len(body)}\r\n\r\n".encode() + body)
        await writer.drain()


async def serve_http2(reader, writer, seen, connect_protocol):
    """Requests over HTTP/2; with |connect_protocol| the server's SETTINGS
    allow extended CONNECT, and a WebSocket opened that way is recorded
    and accepted (200 and one text message in a DATA frame)."""
    import h2.events
    import h2.settings
    conn = h2_server({h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1} if connect_protocol else None)
    writer.write(conn.data_to_send())
    while True:
        chunk = await asyncio.wait_for(reader.read(65536), 30)
        if not chunk:
            return
        for event in conn.receive_data(chunk):
            if isinstance(event, h2.events.RequestReceived):
                fields = dict(event.headers)
                path = fields.get(":path", "").split("?")[0]
                if fields.get(":method") == "CONNECT":
                    if path in KINDS:
                        seen["http2"].setdefault(KINDS[path], {"headers": [list(pair) for pair in event.headers]})
                    extra = []
                    if "sec-websocket-protocol" in fields:
                        extra = [("sec-websocket-protocol", fields["sec-websocket-protocol"].split(",")[0].strip())]
                    conn.send_headers(event.stream_id, [(":status", "200"), *extra])
                    conn.send_data(event.stream_id, _frame("ok"))
                    continue
                if path == "/done":
                    seen["done"] = True
                extra, body = _answer(path, seen)
                conn.send_headers(event.stream_id, [(":status", "200"), *extra, ("content-length", str(len(body)))])
                conn.send_data(event.stream_id, body, end_stream=True)
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        writer.write(conn.data_to_send())
        await writer.drain()


async def browse(command_for, directory, connect_protocol):
    """Serves the page and its WebSockets while the browser loads it, until
    the page navigates on or 30 s; returns what was recorded."""
    import h2.exceptions
    seen = {"http1": {}, "http2": {}, "done": False}

    async def handle(reader, writer):
        tls = tls_of(writer)
        try:
            if writer.get_extra_info("ssl_object").selected_alpn_protocol() == "h2":
                await serve_http2(reader, writer, seen, connect_protocol)
            else:
                await serve_http11(reader, writer, seen, tls)
        except (asyncio.TimeoutError, asyncio.CancelledError, asyncio.IncompleteReadError, ConnectionError,
                ssl.SSLError, IndexError, ValueError, KeyError, h2.exceptions.H2Error):
            pass
        finally:
            writer.close()

    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(directory / "chain.pem")
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    # No session tickets: every ClientHello is a first connection's (a
    # resumed one adds pre_shared_key, which velk does not send, and which
    # browsers offer depending on which ticket came back in time).
    ctx.num_tickets = 0
    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx)
    port = server.sockets[0].getsockname()[1]
    # A second port: a WebSocket to the same site, another origin.
    fresh = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx)
    seen["fresh_port"] = fresh.sockets[0].getsockname()[1]
    try:
        await browse_until(command_for(port, directory), lambda: seen["done"])
    finally:
        server.close()
        fresh.close()
    return seen


# Header lines whose value the request gives (or velk works out), kept in
# the template as places.
FROM_REQUEST = {"host", "origin", "cookie", "sec-websocket-key", "sec-websocket-protocol", "sec-fetch-site"}


def template(requests):
    """The header lines of the same-origin Upgrade in order with the
    browser's values, plus the places of what only the others have
    (Sec-WebSocket-Protocol, ...), each after the line it follows there."""
    out = []
    for name, value in requests["same_origin"]["headers"]:
        out.append([name, None if name.lower() in FROM_REQUEST else value])
    for other in ("subprotocols", "cross_site", "fresh_connection"):
        previous = None
        for name, _ in requests[other]["headers"]:
            if name.lower() not in (n.lower() for n, _ in out):
                at = 0 if previous is None else [n.lower() for n, _ in out].index(previous) + 1
                out.insert(at, [name, None])
            previous = name.lower()
    return out


PRE_SHARED_KEY = 41


def websocket_profile(first, second, exact, directory):
    """The preset's "websocket" entry from the two runs: |first| without
    and |second| with SETTINGS_ENABLE_CONNECT_PROTOCOL; "velk_ja4" is what
    a velk server observes from velk sending the WebSocket connection's
    record in the preset's |exact| form."""
    apart = directory / "observe"  # observed_ja4 writes a key of its own there
    apart.mkdir(exist_ok=True)
    requests = {kind: {**value, "headers": without_headless(value["headers"])}
                for kind, value in first["http1"].items()}
    same = requests["same_origin"]
    first_connection = next(requests[kind]["tls"] for kind in ("fresh_connection", "cross_site", "same_origin")
                            if PRE_SHARED_KEY not in requests[kind]["tls"]["record"]["extensions_order"])
    fields = {name.lower(): value for name, value in same["headers"]}
    cross = {name.lower(): value for name, value in requests["cross_site"]["headers"]}
    same_site = {name.lower(): value for name, value in requests["fresh_connection"]["headers"]}
    over_h2 = {kind: {"headers": without_headless(value["headers"])} for kind, value in second["http2"].items()}
    return {
        # The ClientHello of a connection with no TLS session to resume
        # (a resumed one adds pre_shared_key, which velk does not send).
        "alpn": first_connection["alpn"],
        "ja4": first_connection["ja4"],
        "velk_ja4": observed_ja4(velk.shape(fingerprint_from_json_dict(first_connection["record"]), exact)[0], exact,
                                 apart),
        "record": first_connection["record"],
        "extensions": fields.get("sec-websocket-extensions"),
        "sec_fetch_site": {"same-origin": fields.get("sec-fetch-site"), "same-site": same_site.get("sec-fetch-site"),
                           "cross-site": cross.get("sec-fetch-site")},
        # Lines the browser writes only for another site's WebSocket.
        "cross_site_lines": [[name, value] for name, value in requests["cross_site"]["headers"]
                             if name.lower() not in fields and name.lower() not in FROM_REQUEST],
        "headers": template(requests),
        "http2": {
            "extended_connect": bool(over_h2),
            "note": ("with SETTINGS_ENABLE_CONNECT_PROTOCOL=1 from the page's HTTP/2 server the browser opened "
                     + ("its WebSockets as extended CONNECT streams on that connection" if over_h2 else
                        "its WebSockets on HTTP/1.1 connections of their own all the same")),
            "captured": over_h2,
            "captured_http1": {kind: {**value, "headers": without_headless(value["headers"])}
                               for kind, value in second["http1"].items()},
        },
        "captured": requests,
    }


def main():
    with pki_directory("velk-websocket-") as directory:
        for name, executable, command_for in installed(BROWSERS):
            first = asyncio.run(browse(command_for, directory, connect_protocol=False))
            missing = set(KINDS.values()) - set(first["http1"])
            if missing:
                print(f"{name}: incomplete capture (missing {sorted(missing)})", file=sys.stderr)
                continue
            second = asyncio.run(browse(command_for, directory, connect_protocol=True))
            exact = velk.presets.exact(name)
            entry = update_preset(name, "websocket", executable, websocket_profile(first, second, exact, directory))
            print(f"{name}: alpn {entry['alpn']}, ja4 {entry['ja4']}, extensions {entry['extensions']!r}; "
                  f"{entry['http2']['note']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
