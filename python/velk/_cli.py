"""The ``velk`` command (also ``python -m velk``).

    velk inspect FILE...        ClientHellos in captures (pcap, pcapng, .gz/.zst), raw
                                files, directories and stdin (-); --format json/csv/parquet
    velk serve [--port 8443]    a TLS server answering with the client's ClientHello
                                (and, over HTTP/2, its HTTP/2 fingerprint)
    velk probe URL [--preset]   connect, and show the server and what velk sent
    velk presets                the presets: client, version, platform, capture date
    velk --version

Every subcommand takes --json (one JSON object per line). Unreadable input
ends the command with a one-line message and exit status 1."""
import argparse
import datetime
import json
import socket
import ssl
import sys
import urllib.parse
from typing import Any, Dict, Iterable, List, Optional, Sequence, TextIO

import _velk

from . import _inspect, presets
from ._context import SSLContext, client_hello


class CommandError(Exception):
    """Ends the command with its message and exit status 1."""


def _preset_by_ja4() -> Dict[str, str]:
    found: Dict[str, str] = {}
    for name in presets.names():  # oldest first: the newest version wins
        found[presets.info(name)["capture"]["ja4"]] = name
    return found


def describe_hello(raw: bytes, fields: bool = False) -> Dict[str, Any]:
    """What the command says of one ClientHello (as ``velk serve`` does),
    with the named record under "fields" when asked."""
    from ._serve import hello_row
    row = hello_row(raw)
    record = row.pop("record")
    if fields:
        row["fields"] = record
    return row


def _emit(row: Dict[str, Any], as_json: bool, columns: Sequence[str], out: TextIO) -> None:
    if as_json:
        out.write(json.dumps(row) + "\n")
    else:
        out.write("  ".join(str(row.get(c) if row.get(c) is not None else "-") for c in columns) + "\n")


def inspect(args: argparse.Namespace, out: TextIO) -> int:
    """``velk inspect``: see ``velk._inspect`` for formats and exit statuses."""
    return _inspect.run(args, out, sys.stderr)


# -- serve (velk._serve)

def serve(host: str, port: int, cert: Optional[str], key: Optional[str], as_json: bool, out: TextIO) -> int:
    from ._serve import ServeError, serve as run_server
    try:
        return run_server(host, port, cert, key, as_json, out)
    except ServeError as e:
        raise CommandError(str(e)) from None


# -- presets

def list_presets(as_json: bool, out: TextIO) -> int:
    """Every preset: name, client and version, platform, capture date and
    what velk leaves out of it."""
    for name in presets.names():
        data = presets.info(name)
        row = {"name": name, "client": data["client"], "version": data["version"], "platform": data["platform"],
               "captured": data["captured"], "ja4": data["capture"]["ja4"], "velk_ja4": data["velk_ja4"],
               "http2": "http2" in data, "left_out": data["left_out"]}
        if as_json:
            out.write(json.dumps(row) + "\n")
            continue
        out.write(f"{name}  {data['client']} {data['version']}  {data['platform']}  captured {data['captured']}"
                  f"{'  with HTTP/2 profile' if row['http2'] else ''}\n")
        for item in data["left_out"] or ["nothing left out"]:
            out.write(f"    {item}\n")
    aliases = ", ".join(f"{alias} -> {target}" for alias, target in presets.ALIASES.items())
    if not as_json:
        out.write(f"aliases: {aliases}; a client name alone means its newest preset\n")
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
        row["sent"] = {key: hello[key] for key in ("ja3", "ja3_hash", "ja3_record", "ja4", "ja4_r")}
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
    top = argparse.ArgumentParser(prog="velk", description="TLS ClientHellos: inspect captures, serve clients "
                                  "their own fingerprints, probe servers, list the browser presets.")
    top.add_argument("--version", action=_Version, nargs=0, help="print velk's version, BoringSSL's and JA4's, and exit")
    commands = top.add_subparsers(dest="command", required=True)
    p = commands.add_parser("inspect", help="ClientHellos in captures (pcap, pcapng, gzip/zstd), raw files, "
                            "directories and stdin")
    _inspect.add_arguments(p)
    p = commands.add_parser(
        "serve", help="a TLS server answering every HTTP/1.1 or HTTP/2 request with the client's fingerprints",
        description="A TLS server (self-signed certificate unless --cert is given) that answers every HTTP/1.1 "
        "or HTTP/2 request with the JSON of the client's ClientHello: record, JA3, JA4, SNI, ALPN, version, "
        "cipher, and over HTTP/2 the Akamai fingerprint of its first flight and the JA4H of its first request. "
        "Logs one line per client as soon as its ClientHello is seen, then one with the outcome.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8443, help="port to listen on (default 8443; 0 picks a free one)")
    p.add_argument("--cert", help="PEM certificate chain (with the key, or see --key)")
    p.add_argument("--key", help="PEM private key, when not in --cert")
    p = commands.add_parser(
        "presets", help="the browser and client presets: version, platform, capture date, what velk leaves out",
        description="Every preset velk ships (velk.presets): name, client and version, platform, capture date, "
        "whether it holds an HTTP/2 profile, and what velk cannot send of it. A client name alone (chromium) "
        "means its newest preset; chrome is an alias of chromium and firefox-esr of firefox.")
    p = commands.add_parser(
        "probe", help="connect to a TLS server (with a preset) and show what was negotiated and what velk sent",
        description="Connects with a preset's ClientHello (or velk's defaults) and prints the TLS version, "
        "cipher, ALPN, the server certificate and the JA3/JA4 of the ClientHello velk sent.")
    p.add_argument("url")
    p.add_argument("--preset", help="a preset name or alias (see velk presets)")
    p.add_argument("--insecure", action="store_true", help="do not verify the certificate")
    for sub in commands.choices.values():
        sub.add_argument("--json", action="store_true", help="one JSON object per line")
    return top


class _Version(argparse.Action):
    """--version, printed as it is (argparse's own would wrap it)."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> None:
        from . import __version__
        print(f"velk {__version__} (BoringSSL {_velk.BORINGSSL_VERSION}, JA4 {_velk.JA4_SPEC_VERSION})")
        parser.exit()


def main(argv: Optional[List[str]] = None) -> int:
    top = parser()
    args = top.parse_args(argv)
    try:
        if args.command == "presets":
            return list_presets(args.json, sys.stdout)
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
