#!/usr/bin/env python3
"""A velk TLS server on 127.0.0.1 that fingerprints each client.

For every connection the server prints the client's SNI, the negotiated ALPN
and the JA3 and JA4 of the ClientHello it observed. Three clients connect:
a velk client shaped like chromium (velk's chromium preset, or a ClientHello
capture given on the command line), Python's ssl module, and curl (or
openssl s_client). Then the real chromium capture is shown beside it, with
the differences velk names.

usage: fingerprint_server.py [CHROMIUM_CAPTURE]
"""
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

import _velk
import velk

HOST = "velk.test"


def make_certificate(directory):
    """A CA and a leaf for HOST, made with the openssl CLI."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=velk demo CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={HOST}",
        "-keyout", "leaf.key", "-out", "leaf.csr")
    (directory / "ext.cnf").write_text(f"subjectAltName=DNS:{HOST}\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "leaf.pem")
    return directory / "ca.pem", (directory / "leaf.pem").read_bytes(), (directory / "leaf.key").read_bytes()


def pump_until(sock, incoming, outgoing, done):
    """Moves bytes between a socket and a pair of MemoryBio until done()."""
    while True:
        result = done()
        pending = outgoing.read()
        if pending:
            sock.sendall(pending)
        if result:
            return result
        data = sock.recv(65536)
        if not data:
            return done()
        incoming.write(data)


def attempt(call):
    try:
        return call()
    except _velk.CoreError as e:
        if e.args[0] in ("WantRead", "WantWrite"):
            return None
        raise


def serve_one(ctx, sock, report):
    incoming, outgoing = _velk.MemoryBio(), _velk.MemoryBio()
    conn = ctx.wrap_bio(incoming, outgoing)
    with sock:
        sock.settimeout(10)
        pump_until(sock, incoming, outgoing, lambda: attempt(conn.do_handshake))
        fp = conn.observed_client_fingerprint()
        report.append({"sni": conn.peer_sni(), "alpn": conn.selected_alpn(), "version": conn.version(),
                       "ja3": fp.ja3_hash(), "ja4": fp.ja4_string()})
        request = []
        pump_until(sock, incoming, outgoing,
                   lambda: request.append(attempt(lambda: conn.read(65536)) or b"") or b"\r\n\r\n" in b"".join(request))
        body = b"hello from velk\n"
        conn.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        conn.shutdown()
        sock.sendall(outgoing.read())


def fingerprint_like(capture):
    """A client Fingerprint that offers what the captured client offered, as
    far as velk can send it."""
    return velk.shape(_velk.Fingerprint.from_capture(capture))[0]


def velk_client(port, ca_pem, capture):
    ctx = _velk.Context(2)
    ctx.load_verify_locations(cafile=str(ca_pem))
    ctx.set_fingerprint(fingerprint_like(capture))
    incoming, outgoing = _velk.MemoryBio(), _velk.MemoryBio()
    conn = ctx.wrap_bio(incoming, outgoing, server_hostname=HOST)
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.settimeout(10)
        pump_until(sock, incoming, outgoing, lambda: attempt(conn.do_handshake))
        conn.write(b"GET / HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n")
        pump_until(sock, incoming, outgoing, lambda: True)
        response = []

        def complete():
            try:
                response.append(attempt(lambda: conn.read(65536)) or b"")
            except _velk.CoreError:
                return True
            return b"hello from velk" in b"".join(response)

        pump_until(sock, incoming, outgoing, complete)
    return b"".join(response)


def python_client(port, ca_pem):
    ctx = ssl.create_default_context(cafile=str(ca_pem))
    ctx.set_alpn_protocols(["http/1.1"])
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname=HOST) as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n")
            data = b""
            while b"hello from velk" not in data:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                data += chunk
    return data


def cli_client(port, ca_pem):
    if shutil.which("curl"):
        cmd = ["curl", "-s", "--http1.1", "--max-time", "10", "--cacert", str(ca_pem),
               "--resolve", f"{HOST}:{port}:127.0.0.1", f"https://{HOST}:{port}/"]
        return "curl", subprocess.run(cmd, capture_output=True, timeout=20).stdout
    cmd = ["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{port}", "-servername", HOST,
           "-CAfile", str(ca_pem), "-alpn", "http/1.1"]
    out = subprocess.run(cmd, input=b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % HOST.encode(), capture_output=True,
                         timeout=20).stdout
    return "openssl s_client", out


def main(argv):
    if len(argv) > 1:
        capture = pathlib.Path(argv[1]).read_bytes()
    else:
        capture = bytes.fromhex(velk.presets.info("chromium")["capture"]["bytes"])
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velk-demo-"))
    try:
        ca_pem, cert_pem, key_pem = make_certificate(tmp)
        server_ctx = _velk.Context(3)
        server_ctx.load_cert_chain(cert_pem + key_pem)
        server_ctx.set_alpn_protocols(["h2", "http/1.1"])
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        report = []

        def server():
            for _ in range(3):
                sock, _ = listener.accept()
                serve_one(server_ctx, sock, report)

        thread = threading.Thread(target=server, daemon=True)
        thread.start()
        print(f"velk server on 127.0.0.1:{port} ({_velk.BORINGSSL_VERSION})\n")
        clients = []
        reply = velk_client(port, ca_pem, capture)
        clients.append(("velk (chromium-shaped)", reply))
        clients.append(("Python ssl", python_client(port, ca_pem)))
        clients.append(cli_client(port, ca_pem))
        thread.join(30)
        listener.close()

        reference = _velk.Fingerprint.from_capture(capture)
        print(f"{'client':24} {'SNI':10} {'ALPN':9} {'TLS':8} {'JA3 hash':33} JA4")
        for (name, reply), seen in zip(clients, report):
            ok = "ok" if b"hello from velk" in reply else "NO REPLY"
            print(f"{name:24} {seen['sni'] or '-':10} {seen['alpn'] or '-':9} {seen['version']:8} "
                  f"{seen['ja3']:33} {seen['ja4']}  [{ok}]")
        print(f"{'chromium capture':24} {'':10} {'':9} {'':8} {reference.ja3_hash():33} {reference.ja4_string()}")
        ours, theirs = report[0]["ja4"], reference.ja4_string()
        print(f"\nvelk's chromium-shaped ClientHello: cipher hash {'matches' if ours[11:23] == theirs[11:23] else 'differs'}"
              f", {int(ours[6:8])} of chromium's {int(theirs[6:8])} extensions, in BoringSSL's permuted order (so JA3"
              " differs). What velk cannot send, and so the only differences:")
        for difference in velk.shape(reference, velk.presets.exact("chromium"))[1]:
            print(f"  {difference}")
        return 0 if len(report) == 3 and all(b"hello from velk" in r for _, r in clients) else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
