"""The browsers' presets, sent in their exact form, against real servers:
Python's ssl, openssl s_server (RSA and ECDSA certificates, TLS 1.2 and 1.3,
HelloRetryRequest) and bssl server (record_size_limit); a server that picks
a finite-field group fails the handshake with a clear error."""
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

import pki as pki_module
import velk
from tls_helpers import without_preload

BROWSERS = ["chromium", "firefox"]
needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl CLI not installed")


def bssl_tool():
    root = os.environ.get("VELK_BORINGSSL_ROOT")
    path = pathlib.Path(root) / "bin" / "bssl" if root else None
    return path if path and path.exists() else None


@pytest.fixture(scope="module")
def rsa_pki():
    return pki_module.Pki(key="rsa")


def write_pki(directory, pki):
    (directory / "chain.pem").write_bytes(pki.chain())
    (directory / "cert.pem").write_bytes(pki_module.pem(pki.leaf))
    (directory / "key.pem").write_bytes(pki_module.key_pem(pki.leaf_key))
    (directory / "ca.pem").write_bytes(pki_module.pem(pki.ca))
    return directory


def client(preset, ca):
    ctx = velk.SSLContext(fingerprint=preset)
    ctx.load_verify_locations(ca)
    assert ctx.exact_hello is not None
    return ctx


def connect(port, attempts=100):
    for _ in range(attempts):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not start")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A server process on a free port, killed at the end."""

    def __init__(self, argv_for_port, **popen):
        self.port = free_port()
        # openssl and bssl are no part of the build a sanitizer checks.
        self.proc = subprocess.Popen(argv_for_port(self.port), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=without_preload(), **popen)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate(timeout=10)


@pytest.mark.parametrize("preset", BROWSERS)
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_stdlib_server(tmp_path, pki, preset, version):
    files = write_pki(tmp_path, pki)
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(files / "chain.pem")
    server_ctx.maximum_version = version
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def serve():
        conn, _ = listener.accept()
        with server_ctx.wrap_socket(conn, server_side=True) as tls:
            tls.sendall(tls.recv(100).upper())

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        with client(preset, files / "ca.pem").wrap_socket(connect(port), server_hostname="localhost") as tls:
            assert tls.version() == ("TLSv1.3" if version == ssl.TLSVersion.TLSv1_3 else "TLSv1.2")
            tls.sendall(b"hello")
            assert tls.recv(100) == b"HELLO"
    finally:
        thread.join(10)
        listener.close()


@needs_openssl
@pytest.mark.parametrize("preset", BROWSERS)
@pytest.mark.parametrize("key", ["ec", "rsa"])
@pytest.mark.parametrize("args,version", [
    (["-tls1_3"], "TLSv1.3"),
    (["-tls1_2"], "TLSv1.2"),
    (["-tls1_3", "-groups", "P-384"], "TLSv1.3"),  # a HelloRetryRequest for P-384
])
def test_openssl_server(tmp_path, pki, rsa_pki, preset, key, args, version):
    files = write_pki(tmp_path, rsa_pki if key == "rsa" else pki)
    argv = lambda port: ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(files / "cert.pem"),
                         "-key", str(files / "key.pem"), "-www", "-naccept", "1", *args]  # noqa: E731
    with Server(argv) as server:
        with client(preset, files / "ca.pem").wrap_socket(connect(server.port), server_hostname="localhost") as tls:
            assert tls.version() == version
            tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
            page = b""
            while not page.endswith(b"</HTML>\r\n\r\n"):
                chunk = tls.recv(65536)
                if not chunk:
                    break
                page += chunk
    assert page.startswith(b"HTTP/1.0 200 ok")
    if "-groups" in args:
        assert b"P-384" in page or b"secp384r1" in page


@needs_openssl
def test_a_hello_retry_request_for_a_finite_field_group_fails_cleanly(tmp_path, pki):
    files = write_pki(tmp_path, pki)
    argv = lambda port: ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(files / "cert.pem"),
                         "-key", str(files / "key.pem"), "-www", "-naccept", "1", "-tls1_3",
                         "-groups", "ffdhe2048"]  # noqa: E731
    with Server(argv) as server:
        with pytest.raises(ssl.SSLError, match="WRONG_CURVE"):
            client("firefox", files / "ca.pem").wrap_socket(connect(server.port), server_hostname="localhost")


@pytest.mark.skipif(bssl_tool() is None, reason="bssl tool of our BoringSSL build not found (VELK_BORINGSSL_ROOT)")
@pytest.mark.parametrize("version", ["tls1.2", "tls1.3"])
def test_bssl_server_with_record_size_limit(tmp_path, pki, version):
    """bssl answers record_size_limit with 1024 and refuses any longer record
    from the client: 20,000 bytes arrive whole."""
    files = write_pki(tmp_path, pki)
    argv = lambda port: [str(bssl_tool()), "server", "-accept", str(port), "-key", str(files / "chain.pem"),
                         "-record-size-limit", "1024", "-max-version", version]  # noqa: E731
    data = bytes(range(256)) * 80
    with Server(argv) as server:
        tls = client("firefox", files / "ca.pem").wrap_socket(connect(server.port), server_hostname="localhost")
        with tls:
            tls.sendall(data)
            time.sleep(0.5)
        out, err = server.proc.communicate(timeout=10)
    assert out.endswith(data), err.decode(errors="replace")[-500:]
