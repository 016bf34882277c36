"""Connections through memory pipes: handshakes, data, sessions, errors."""
import pickle

import pytest

import _velk
import pki as p
from _velk import CoreError, MemoryBio
from tls_helpers import Endpoint, connect, handshake, pump, step, transfer


def test_memory_bio():
    bio = MemoryBio()
    assert bio.read() == b"" and bio.read(4) == b"" and bio.pending == 0
    assert bio.write(b"") == 0
    assert bio.write(b"0123456789") == 10
    assert bio.read(0) == b"" and bio.pending == 10
    assert bio.read(4) == b"0123" and bio.pending == 6
    assert bio.read(-5) == b"456789"
    bio.write(b"abc")
    bio.write_eof()
    bio.write_eof()
    assert bio.pending == 3 and bio.eof is False
    for data in (b"x", b""):
        with pytest.raises(ValueError) as info:
            bio.write(data)
        assert str(info.value) == "usage error: cannot write to a MemoryBIO after write_eof() was called"
    assert bio.read(n=10) == b"abc" and bio.eof is True
    with pytest.raises(TypeError) as info:
        MemoryBio().write(bytearray(b"x"))
    assert str(info.value) == "argument 'data': 'bytearray' object is not an instance of 'bytes'"
    with pytest.raises(TypeError) as info:
        MemoryBio().write("x")
    assert str(info.value) == "argument 'data': 'str' object is not an instance of 'bytes'"
    with pytest.raises(TypeError):
        MemoryBio(1)


@pytest.mark.parametrize("name", ["Connection", "Session", "SniHandshakeView"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError) as info:
        getattr(_velk, name)()
    assert str(info.value) == f"cannot create '_velk.{name}' instances"


def test_tls13_handshake_and_data(client_ctx, server_ctx, pki):
    client, server = connect(client_ctx, server_ctx)
    assert client.conn.version() is None and client.conn.peer_cert_info() is None
    assert client.conn.read(0) == b"" and client.conn.write(b"") == 0
    with pytest.raises(OverflowError):
        client.conn.read(-1)
    with pytest.raises(CoreError) as info:
        client.conn.do_handshake()
    assert info.value.args == ("WantRead", "operation would block: need to read more from the peer")
    assert not hasattr(info.value, "verify_code")
    handshake(client, server)
    assert client.conn.do_handshake() is True
    assert client.conn.version() == server.conn.version() == "TLSv1.3"
    name, proto, bits = client.conn.cipher()
    assert name == server.conn.cipher()[0] and proto == "TLSv1.3" and bits >= 128
    assert client.conn.is_server() is False and server.conn.is_server() is True
    assert server.conn.peer_sni() == "localhost"
    assert transfer(client, server, b"ping", (client, server)) == b"ping"
    big = bytes(range(256)) * 4096
    assert transfer(server, client, big, (client, server)) == big
    assert client.conn.peer_chain_der() == [p.der(pki.leaf)]
    assert server.conn.peer_chain_der() == []


@pytest.mark.parametrize("n", [1, 900, 1500, 5000])
def test_read_across_a_record_split_between_deliveries(client_ctx, server_ctx, n):
    """Two records, the first arriving in two parts: reads of any size return
    every byte once and in order, and as much as asked once all has come."""
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    sent = bytes(range(256)) * 4 + b"tail" * 125  # 1024 and 500 bytes
    client.conn.write(sent[:1024])
    client.conn.write(sent[1024:])
    wire = client.outgoing.read()
    server.incoming.write(wire[:600])
    with pytest.raises(CoreError) as info:
        server.conn.read(n)
    assert info.value.args[0] == "WantRead"
    server.incoming.write(wire[600:])
    got = server.conn.read(n)
    assert got == sent[:min(n, len(sent))]
    while len(got) < len(sent):
        got += server.conn.read(n)
    assert got == sent
    assert server.incoming.pending == 0


def test_tls12_only(client_ctx, server_ctx):
    server_ctx.set_version_bounds(2, 2)
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert client.conn.version() == "TLSv1.2"
    assert client.conn.cipher()[1] == "TLSv1.2"


def test_alpn_server_preference(client_ctx, server_ctx):
    server_ctx.set_alpn_protocols(["h2", "imap"])
    client_ctx.set_alpn_protocols(["imap", "h2"])
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert client.conn.selected_alpn() == server.conn.selected_alpn() == "h2"
    client_ctx.set_alpn_protocols(["pop3"])
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert client.conn.selected_alpn() is None


@pytest.mark.parametrize(
    "leaf, host, code, text",
    [
        ("expired", "localhost", 10, "certificate has expired"),
        ("leaf", "wrong.test", 62, "hostname mismatch"),
    ],
)
def test_verification_errors(pki, client_ctx, leaf, host, code, text):
    server_ctx = _velk.Context(3)
    server_ctx.load_cert_chain(pki.chain(getattr(pki, leaf)))
    client, server = connect(client_ctx, server_ctx, hostname=host)
    with pytest.raises(CoreError) as info:
        handshake(client, server)
    assert info.value.args == ("Verification", text)
    assert info.value.verify_code == code and type(info.value.verify_code) is int


def test_untrusted_server_and_cert_none(server_ctx):
    client = _velk.Context()
    c, s = connect(client, server_ctx)
    with pytest.raises(CoreError) as info:
        handshake(c, s)
    assert info.value.args[0] == "Verification" and info.value.verify_code == 20
    client.set_check_hostname(False)
    client.set_verify_mode(0)
    c, s = connect(client, server_ctx, hostname=None)
    handshake(c, s)
    assert c.conn.version() == "TLSv1.3"


def test_wrap_bio_errors(client_ctx, server_ctx):
    bio = MemoryBio()
    with pytest.raises(ValueError) as info:
        client_ctx.wrap_bio(MemoryBio(), MemoryBio())
    assert str(info.value) == "usage error: server_hostname is required when check_hostname is True"
    with pytest.raises(ValueError) as info:
        client_ctx.wrap_bio(MemoryBio(), MemoryBio(), "a\0b")
    assert str(info.value) == "usage error: server_hostname contains a NUL byte"
    with pytest.raises(ValueError) as info:
        client_ctx.wrap_bio(bio, bio, "localhost")
    assert str(info.value) == "usage error: incoming and outgoing must be different MemoryBio objects"
    with pytest.raises(TypeError) as info:
        client_ctx.wrap_bio(bio, None, "localhost")
    assert str(info.value) == "argument 'outgoing': 'None' is not an instance of 'MemoryBio'"
    with pytest.raises(TypeError) as info:
        client_ctx.wrap_bio(bio, MemoryBio(), "localhost", session=b"x")
    assert str(info.value) == "argument 'session': 'bytes' object is not an instance of 'Session'"
    # A server ignores server_hostname.
    assert server_ctx.wrap_bio(MemoryBio(), MemoryBio(), "ignored").is_server()


def test_resumption_with_a_pickled_session(client_ctx, server_ctx, pki):
    client, server = connect(client_ctx, server_ctx)
    assert client.conn.session() is None
    handshake(client, server)
    transfer(server, client, b"x", (client, server))  # delivers the TLS 1.3 ticket
    session = client.conn.session()
    assert isinstance(session, _velk.Session) and client.conn.session() is not session
    restored = pickle.loads(pickle.dumps(session))
    assert restored.to_der() == session.to_der()
    assert session.__reduce__()[0] == _velk.Session.from_der
    again_c, again_s = connect(client_ctx, server_ctx, session=restored)
    handshake(again_c, again_s)
    assert again_c.conn.session_reused() and again_s.conn.session_reused()
    other = _velk.Context(3)
    other.load_cert_chain(pki.chain())
    c, s = connect(client_ctx, other, session=restored)
    handshake(c, s)
    assert c.conn.session_reused() is False


def test_session_from_der_errors():
    with pytest.raises(ValueError) as info:
        _velk.Session.from_der(b"")
    assert str(info.value) == "usage error: session DER blob is empty"
    with pytest.raises(CoreError) as info:
        _velk.Session.from_der(b"\x00")
    assert info.value.args[0] == "Protocol" and info.value.args[1].startswith("d2i_SSL_SESSION")


def test_shutdown_and_zero_return(client_ctx, server_ctx):
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    server.conn.write(b"bye")
    assert server.conn.shutdown() is False
    pump(client, server)
    assert client.conn.read(100) == b"bye"
    with pytest.raises(CoreError) as info:
        client.conn.read(100)
    assert info.value.args == ("ZeroReturn", "peer sent close_notify; no more data will be received")
    assert client.conn.shutdown() is True
    pump(client, server)
    assert server.conn.shutdown() is True
    assert server.conn.version() is None and server.conn.session() is None


def test_want_read_after_eof(client_ctx):
    c = Endpoint(client_ctx, hostname="localhost")
    c.incoming.write_eof()
    assert step(c) is None and c.incoming.eof


def test_keylog(client_ctx, server_ctx, tmp_path):
    path = tmp_path / "keys.log"
    client_ctx.set_keylog_filename(str(path))
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    text = path.read_text()
    for label in ("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                  "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"):
        assert f"{label} " in text
    assert text.endswith("\n")
    assert path.stat().st_mode & 0o777 == 0o600
    client_ctx.set_keylog_filename(None)
    before = path.read_text()
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert path.read_text() == before


def test_observed_client_fingerprint(client_ctx, server_ctx):
    fp = _velk.Fingerprint(
        cipher_suites=[0x1301, 0xC02B, 0xC02F], extensions_order=[0, 10, 11, 13, 16, 43, 45, 51, 5],
        supported_groups=[4588, 29, 23], key_shares=[4588, 29], signature_algorithms=[0x0403, 0x0804, 0x0401],
        alpn=["h2", "http/1.1"], compress_certificate=["brotli"], grease=True, ech=True,
    )
    client_ctx.set_fingerprint(fp)
    server_ctx.set_alpn_protocols(["h2"])
    client, server = connect(client_ctx, server_ctx)
    assert server.conn.observed_client_fingerprint() is None
    handshake(client, server)
    seen = server.conn.observed_client_fingerprint()
    assert seen is not server.conn.observed_client_fingerprint()
    d = seen.to_dict()
    assert d["cipher_suites"][-2:] == [0xC02B, 0xC02F]
    assert d["supported_groups"] == [4588, 29, 23] and d["key_shares"] == [4588, 29]
    assert d["signature_algorithms"] == [0x0403, 0x0804, 0x0401]
    assert d["alpn"] == ["h2", "http/1.1"] and d["compress_certificate"] == ["brotli"]
    assert d["grease"] is True and 65534 in d["extensions_order"] and 5 in d["extensions_order"]
    assert d["ech"] == "grease"
    assert client.conn.observed_client_fingerprint() is None
    assert seen.ja4_string().startswith("t13d")
