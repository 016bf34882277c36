"""The ``velk`` command (also ``python -m velk``).

    velk inspect FILE...        ClientHellos in captures (pcap, pcapng, .gz/.zst), raw
                                files, directories and stdin (-); --format json/csv/parquet
    velk serve [--port 8443]    a TLS server answering with the client's ClientHello
                                (and, over HTTP/2, its HTTP/2 fingerprint)
    velk probe URL [--preset]   connect, and show the server and what velk sent

Every subcommand takes --json (one JSON object per line). Unreadable input
ends the command with a one-line message and exit status 1."""
import argparse
import asyncio
import datetime
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import urllib.parse
from typing import Any, Dict, Iterable, List, Optional, Sequence, TextIO, Tuple

import _velk

from . import _inspect, presets
from ._context import SSLContext, client_hello
from ._h2fingerprint import profile
from ._ja4 import ja4_and_raw, parse_hello
from ._ja4h import ja4h, ja4h_r
from ._names import named_record


class CommandError(Exception):
    """Ends the command with its message and exit status 1."""


def _preset_by_ja4() -> Dict[str, str]:
    found: Dict[str, str] = {}
    for name in presets.names():  # oldest first: the newest version wins
        found[presets.info(name)["capture"]["ja4"]] = name
    return found


def describe_hello(raw: bytes, fields: bool = False) -> Dict[str, Any]:
    """What the command says of one ClientHello."""
    fp = _velk.Fingerprint.from_capture(raw)
    hello = parse_hello(raw)
    ja4, ja4_r = ja4_and_raw(hello)
    row: Dict[str, Any] = {
        "sni": hello.server_name, "alpn": hello.alpn, "ja3": fp.ja3_string(), "ja3_hash": fp.ja3_hash(),
        "ja4": ja4, "ja4_r": ja4_r, "ja4_record": fp.ja4_string(),
    }
    if fields:
        row["fields"] = named_record(fp.to_dict())
    return row


def _emit(row: Dict[str, Any], as_json: bool, columns: Sequence[str], out: TextIO) -> None:
    if as_json:
        out.write(json.dumps(row) + "\n")
    else:
        out.write("  ".join(str(row.get(c) if row.get(c) is not None else "-") for c in columns) + "\n")


def inspect(args: argparse.Namespace, out: TextIO) -> int:
    """``velk inspect``: see ``velk._inspect`` for formats and exit statuses."""
    return _inspect.run(args, out, sys.stderr)


# -- serve

def _self_signed(directory: str, host: str) -> str:
    """A certificate and key for |host| made with the openssl command."""
    path = os.path.join(directory, "velk-serve.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "7", "-subj", f"/CN={host}", "-addext", f"subjectAltName=DNS:{host},DNS:localhost,"
                    "IP:127.0.0.1", "-keyout", path, "-out", path + ".crt"], check=True, capture_output=True)
    with open(path + ".crt", "rb") as cert, open(path, "ab") as both:
        both.write(cert.read())
    return path


def _observation(ssl_object: Any) -> Dict[str, Any]:
    raw = client_hello(ssl_object)
    row: Dict[str, Any] = describe_hello(raw, fields=False) if raw else {}
    fp = _velk.Fingerprint.from_capture(raw) if raw else None
    if fp is not None:
        row["record"] = named_record(fp.to_dict())
    cipher = ssl_object.cipher()
    row.update({"alpn_selected": ssl_object.selected_alpn_protocol(), "version": ssl_object.version(),
                "cipher": cipher[0] if cipher else None})
    return row


def _http2_available() -> bool:
    try:
        import h2.connection  # noqa: F401
    except ImportError:
        return False
    return True


async def _http2_start(reader: asyncio.StreamReader) -> Tuple[bytes, Optional[Dict[str, Any]]]:
    """The client's first bytes, read until they hold its first request
    (or the peer stops), and what they say of it."""
    data = b""
    while (found := profile(data)) is None:
        chunk = await asyncio.wait_for(reader.read(65536), 10)
        if not chunk:
            break
        data += chunk
    return data, found


def _http2_observation(found: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """The client's Akamai HTTP/2 fingerprint and its MD5, and the JA4H of
    its first request."""
    if found is None:
        return {"akamai": None, "akamai_hash": None, "ja4h": None, "ja4h_r": None}
    fingerprint = str(found["akamai"])
    headers = [(name, value) for name, value in found["headers"]]
    method = dict(headers).get(":method", "")
    return {"akamai": fingerprint, "akamai_hash": hashlib.md5(fingerprint.encode()).hexdigest(),
            "ja4h": ja4h(method, "2", headers), "ja4h_r": ja4h_r(method, "2", headers)}


async def _answer_http2(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, first: bytes,
                        body: bytes) -> None:
    import h2.config
    import h2.connection
    import h2.events
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    data = first
    while data:
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.StreamEnded):
                conn.send_headers(event.stream_id, [(":status", "200"), ("content-type", "application/json"),
                                                    ("content-length", str(len(body)))])
                conn.send_data(event.stream_id, body, end_stream=True)
            elif isinstance(event, h2.events.ConnectionTerminated):
                data = b""
        writer.write(conn.data_to_send())
        await writer.drain()
        data = data and await reader.read(65536)


async def _answer_http1(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, body: bytes) -> None:
    while True:
        head = await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                     % (len(body), body))
        await writer.drain()
        if b"connection: close" in head.lower():
            return


async def _serve(host: str, port: int, certfile: str, keyfile: Optional[str], as_json: bool, out: TextIO) -> None:
    ctx = SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    ctx.set_alpn_protocols(["h2", "http/1.1"] if _http2_available() else ["http/1.1"])

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            ssl_object = writer.get_extra_info("ssl_object")
            observed = _observation(ssl_object)
            first = b""
            if ssl_object.selected_alpn_protocol() == "h2":
                first, found = await _http2_start(reader)
                observed["http2"] = _http2_observation(found)
            peer = writer.get_extra_info("peername")
            _emit({"client": f"{peer[0]}:{peer[1]}", **observed}, as_json, ("client", "sni", "ja4"), out)
            out.flush()
            body = (json.dumps(observed, indent=1) + "\n").encode()
            if first:
                await _answer_http2(reader, writer, first, body)
            else:
                await _answer_http1(reader, writer, body)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ssl.SSLError,
                asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, host, port, ssl=ctx)
    bound = server.sockets[0].getsockname()
    print(f"velk: serving on https://{host}:{bound[1]}/", file=sys.stderr, flush=True)
    async with server:
        await server.serve_forever()


def serve(host: str, port: int, cert: Optional[str], key: Optional[str], as_json: bool, out: TextIO) -> int:
    with tempfile.TemporaryDirectory(prefix="velk-serve-") as directory:
        if cert is None:
            try:
                cert = _self_signed(directory, host)
            except (OSError, subprocess.CalledProcessError) as e:
                raise CommandError(f"cannot make a certificate with openssl ({e}); give --cert and --key") from None
        try:
            asyncio.run(_serve(host, port, cert, key, as_json, out))
        except OSError as e:
            raise CommandError(f"{host}:{port}: {e.strerror or e}") from None
        except (ssl.SSLError, _velk.CoreError) as e:
            raise CommandError(f"{cert}: {e}") from None
        except KeyboardInterrupt:
            pass
    return 0


# -- probe

def probe(url: str, preset: Optional[str], insecure: bool, as_json: bool, out: TextIO) -> int:
    parts = urllib.parse.urlsplit(url if "://" in url else f"https://{url}")
    host, port = parts.hostname, parts.port or 443
    if not host:
        raise CommandError(f"{url}: no host name")
    try:
        ctx = SSLContext(fingerprint=preset) if preset else SSLContext()
    except KeyError as e:
        raise CommandError(str(e.args[0])) from None
    if insecure:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    else:
        ctx.load_default_certs()
    if preset is None:
        ctx.set_alpn_protocols(["h2", "http/1.1"])
    try:
        with socket.create_connection((host, port), timeout=15) as raw:
            with ctx.wrap_socket(raw, server_hostname=host) as tls:
                der = tls.getpeercert(binary_form=True)
                cert = ctx._velk.decode_cert_der(der) if der else None
                sent = client_hello(tls)
                cipher = tls.cipher()
                row: Dict[str, Any] = {"url": url, "version": tls.version(), "cipher": cipher[0] if cipher else None,
                                       "alpn": tls.selected_alpn_protocol()}
    except (OSError, ssl.SSLError) as e:
        raise CommandError(f"{host}:{port}: {e}") from None
    if cert:
        row["certificate"] = {"subject": _name(cert.get("subject")), "issuer": _name(cert.get("issuer")),
                              "names": [v for _, v in cert.get("subjectAltName", ())],
                              "not_before": cert.get("notBefore"), "not_after": cert.get("notAfter")}
    if sent:
        hello = describe_hello(sent)
        row["sent"] = {key: hello[key] for key in ("ja3", "ja3_hash", "ja4", "ja4_r")}
    if as_json:
        out.write(json.dumps(row) + "\n")
    else:
        for key, value in row.items():
            if isinstance(value, dict):
                for k, v in value.items():
                    out.write(f"{key} {k}: {v}\n")
            else:
                out.write(f"{key}: {value}\n")
    return 0


def _name(rdns: Any) -> Optional[str]:
    if not rdns:
        return None
    return ", ".join(f"{k}={v}" for rdn in rdns for k, v in rdn)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="velk", description="TLS ClientHellos: inspect, serve, probe.")
    commands = top.add_subparsers(dest="command", required=True)
    p = commands.add_parser("inspect", help="ClientHellos in captures (pcap, pcapng, gzip/zstd), raw files, "
                            "directories and stdin")
    _inspect.add_arguments(p)
    p = commands.add_parser("serve", help="answer every HTTP/1.1 request with the client's ClientHello")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8443)
    p.add_argument("--cert")
    p.add_argument("--key")
    p = commands.add_parser("probe", help="connect and show the server and what velk sent")
    p.add_argument("url")
    p.add_argument("--preset", help="a preset name (velk.presets.names())")
    p.add_argument("--insecure", action="store_true", help="do not verify the certificate")
    for sub in commands.choices.values():
        sub.add_argument("--json", action="store_true", help="one JSON object per line")
    return top


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "inspect":
            return inspect(args, sys.stdout)
        if args.command == "serve":
            return serve(args.host, args.port, args.cert, args.key, args.json, sys.stdout)
        return probe(args.url, args.preset, args.insecure, args.json, sys.stdout)
    except CommandError as e:
        print(f"velk: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        return 1
