"""Against independent TLS implementations: Python's ssl module (OpenSSL 3)
through memory pipes, and the openssl CLI over loopback sockets."""
import shutil
import socket
import ssl
import subprocess
import time

import pytest

import _velk
import pki as p
from _velk import CoreError


class PyEnd:
    """Python's ssl.SSLObject over ssl.MemoryBIO."""

    def __init__(self, ctx, server_side, hostname=None):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=server_side, server_hostname=hostname)

    def step(self):
        try:
            self.obj.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False


class VelkEnd:
    def __init__(self, ctx, hostname=None):
        self.incoming, self.outgoing = _velk.MemoryBio(), _velk.MemoryBio()
        self.conn = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname=hostname)

    def step(self):
        try:
            return self.conn.do_handshake()
        except CoreError as e:
            if e.args[0] == "WantRead":
                return False
            raise


def move(a, b):
    for src, dst in ((a.outgoing, b.incoming), (b.outgoing, a.incoming)):
        data = src.read()
        if data:
            dst.write(data)


def run(a, b):
    done_a = done_b = False
    for _ in range(20):
        done_a = done_a or a.step()
        move(a, b)
        done_b = done_b or b.step()
        move(a, b)
        if done_a and done_b:
            return
    raise AssertionError("handshake did not finish")


@pytest.fixture
def files(pki, tmp_path):
    (tmp_path / "chain.pem").write_bytes(pki.chain())
    (tmp_path / "ca.pem").write_bytes(p.pem(pki.ca))
    return tmp_path


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_our_client_python_server(client_ctx, files, version):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    server.maximum_version = version
    server.set_alpn_protocols(["h2"])
    client_ctx.set_alpn_protocols(["h2", "http/1.1"])
    client_ctx.set_fingerprint(_velk.Fingerprint(supported_groups=[29, 23], alpn=["h2"], grease=True))
    ours, theirs = VelkEnd(client_ctx, "localhost"), PyEnd(server, True)
    run(ours, theirs)
    assert ours.conn.version() == theirs.obj.version()
    assert theirs.obj.selected_alpn_protocol() == "h2" == ours.conn.selected_alpn()
    assert ours.conn.cipher()[0] == theirs.obj.cipher()[0]
    ours.conn.write(b"hello python")
    move(ours, theirs)
    assert theirs.obj.read(100) == b"hello python"
    theirs.obj.write(b"hello velk")
    move(ours, theirs)
    assert ours.conn.read(100) == b"hello velk"


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_python_client_our_server(server_ctx, files, version):
    client = ssl.create_default_context(cafile=str(files / "ca.pem"))
    client.maximum_version = version
    client.set_alpn_protocols(["http/1.1", "h2"])
    server_ctx.set_alpn_protocols(["h2", "http/1.1"])
    theirs, ours = PyEnd(client, False, "localhost"), VelkEnd(server_ctx)
    run(theirs, ours)
    assert theirs.obj.version() == ours.conn.version()
    assert theirs.obj.selected_alpn_protocol() == "h2"
    assert ours.conn.peer_sni() == "localhost"
    fp = ours.conn.observed_client_fingerprint()
    assert fp.to_dict()["alpn"] == ["http/1.1", "h2"]
    theirs.obj.write(b"ping")
    move(theirs, ours)
    assert ours.conn.read(4) == b"ping"
    ours.conn.write(b"pong")
    move(theirs, ours)
    assert theirs.obj.read(4) == b"pong"


def test_python_client_sees_our_certificate_as_we_decode_it(server_ctx, files):
    client = ssl.create_default_context(cafile=str(files / "ca.pem"))
    theirs, ours = PyEnd(client, False, "localhost"), VelkEnd(server_ctx)
    run(theirs, ours)
    der = theirs.obj.getpeercert(binary_form=True)
    assert _velk.Context().decode_cert_der(der) == theirs.obj.getpeercert()


needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl CLI not installed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drive(sock, end, until):
    """Moves bytes between |sock| and the pipes until |until()| is true."""
    sock.settimeout(10)
    for _ in range(200):
        if until():
            out = end.outgoing.read()
            if out:
                sock.sendall(out)
            return
        out = end.outgoing.read()
        if out:
            sock.sendall(out)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            return
        end.incoming.write(data)
    raise AssertionError("peer did not answer")


@needs_openssl
@pytest.mark.parametrize("flag", ["-tls1_2", "-tls1_3"])
def test_our_client_openssl_server(client_ctx, files, flag):
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(files / "chain.pem"),
                             flag, "-www", "-naccept", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        ours = VelkEnd(client_ctx, "localhost")
        drive(sock, ours, ours.step)
        assert ours.conn.version() == ("TLSv1.3" if flag == "-tls1_3" else "TLSv1.2")
        ours.conn.write(b"GET / HTTP/1.0\r\n\r\n")
        response = []

        def got_page():
            try:
                response.append(ours.conn.read(1 << 20))
            except CoreError as e:
                return e.args[0] in ("ZeroReturn", "Eof")
            return b"".join(response).endswith(b"</HTML>\r\n\r\n")

        drive(sock, ours, got_page)
        page = b"".join(response)
        assert page.startswith(b"HTTP/1.0 200 ok")
        sock.close()
    finally:
        proc.kill()
        proc.wait()


@needs_openssl
@pytest.mark.parametrize("flag", ["-tls1_2", "-tls1_3"])
def test_openssl_client_our_server(server_ctx, files, flag):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    proc = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                             "-CAfile", str(files / "ca.pem"), "-verify_return_error", flag, "-quiet", "-ign_eof"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        listener.settimeout(10)
        sock, _ = listener.accept()
        ours = VelkEnd(server_ctx)
        drive(sock, ours, ours.step)
        proc.stdin.write(b"hello from openssl\n")
        proc.stdin.flush()
        got = []

        def read_line():
            try:
                got.append(ours.conn.read(100))
            except CoreError:
                pass
            return b"".join(got).endswith(b"\n")

        drive(sock, ours, read_line)
        assert b"".join(got) == b"hello from openssl\n"
        ours.conn.write(b"hello from velk\n")
        ours.conn.shutdown()
        sock.sendall(ours.outgoing.read())
        sock.close()
        out, _ = proc.communicate(timeout=10)
        assert out == b"hello from velk\n"
    finally:
        proc.kill()
        proc.wait()
        listener.close()
