#!/usr/bin/env python3
"""Collects the ClientHello records of real TLS clients on this machine.

A plain socket server on 127.0.0.1 reads the first TLS record that each
client sends and stores it as tests/fixtures/clienthello-<client>.bin. The
clients: openssl s_client, curl, Python's ssl module, and when installed
headless chromium and the bssl tool of our BoringSSL build (found through
VELK_BORINGSSL_ROOT). Run it again to refresh the fixtures after a client
upgrade; the tests only assume what the bytes themselves say.
"""
import pathlib
import shutil
import socket
import os
import ssl
import sys
import tempfile
import threading

from browser_capture import HOST, chromium, quiet

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures"


def read_first_record(conn):
    def read_exact(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError("client closed before a full record")
            data += chunk
        return data

    header = read_exact(5)
    return header + read_exact(int.from_bytes(header[3:5], "big"))


def capture_record(run_client):
    """The first TLS record that |run_client|(port) makes a client send to a
    socket server on 127.0.0.1, or None."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    port = server.getsockname()[1]
    result = {}

    def serve():
        try:
            conn, _ = server.accept()
            with conn:
                conn.settimeout(30)
                result["record"] = read_first_record(conn)
        except (OSError, EOFError):
            pass

    thread = threading.Thread(target=serve)
    thread.start()
    proc = run_client(port)
    thread.join(40)
    if proc is not None:
        proc.kill()
        proc.wait()
    server.close()
    return result.get("record")


def capture(name, run_client):
    record = capture_record(run_client)
    if record is None:
        print(f"{name}: no ClientHello captured", file=sys.stderr)
        return
    path = FIXTURES / f"clienthello-{name}.bin"
    path.write_bytes(record)
    print(f"{name}: {len(record)} bytes -> {path.relative_to(FIXTURES.parent.parent)}")


def python_client(port):
    def run():
        ctx = ssl.create_default_context()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                with ctx.wrap_socket(sock, server_hostname="example.test") as tls:
                    tls.do_handshake()
        except (OSError, ssl.SSLError):
            pass

    threading.Thread(target=run, daemon=True).start()
    return None


def main():
    FIXTURES.mkdir(parents=True, exist_ok=True)
    capture("openssl", lambda port: quiet(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "example.test",
         "-alpn", "h2,http/1.1"]))
    capture("curl", lambda port: quiet(
        ["curl", "-s", "--max-time", "10", "--resolve", f"example.test:{port}:127.0.0.1",
         f"https://example.test:{port}/"]))
    capture("python", python_client)
    executable = shutil.which("chromium")
    if executable:
        profile = tempfile.mkdtemp(prefix="velk-chromium-")
        capture("chromium", lambda port: quiet(chromium(
            profile, f"https://{HOST}:{port}/", f"--host-resolver-rules=MAP {HOST}:{port} 127.0.0.1:{port}",
            executable=executable)))
        shutil.rmtree(profile, ignore_errors=True)
    else:
        print("chromium: not installed, skipped", file=sys.stderr)
    bssl = pathlib.Path(os.environ.get("VELK_BORINGSSL_ROOT", "/nonexistent")) / "bin" / "bssl"
    if bssl.exists():
        capture("bssl", lambda port: quiet(
            [str(bssl), "client", "-connect", f"127.0.0.1:{port}", "-server-name", "example.test"]))
    else:
        print("bssl: VELK_BORINGSSL_ROOT not set, skipped", file=sys.stderr)


if __name__ == "__main__":
    main()
