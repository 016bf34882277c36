"""The Context class: construction, setters and their errors."""
import pytest

import _velk
from _velk import Context, CoreError


def test_defaults():
    c = Context()
    assert not c.is_server() and c.verify_mode() == 2 and c.check_hostname() is True
    assert c.verify_flags() == 0 and c.fingerprint() is None and c.ech_config_list() is None
    s = Context(3)
    assert s.is_server() and s.verify_mode() == 0 and s.check_hostname() is False
    assert s.cert_store_counts() == (0, 0) and s.ca_certs_der() == []
    assert Context(protocol=2).is_server() is False


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Context(1), ValueError, "protocol must be PROTOCOL_TLS_CLIENT (2) or PROTOCOL_TLS_SERVER (3)"),
        (lambda: Context(2**31), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Context().set_verify_mode(3), ValueError, "verify_mode must be 0, 1, or 2"),
        (lambda: Context().set_verify_mode(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Context().set_verify_mode(256), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Context().set_version_bounds(1, 3), ValueError, "invalid TLS version code"),
        (lambda: Context().set_version_bounds(3, 2), ValueError,
         "usage error: minimum_version (Tls1_3) cannot exceed maximum_version (Tls1_2)"),
        (lambda: Context().set_version_bounds(2), TypeError,
         "Context.set_version_bounds() missing 1 required positional argument: 'max'"),
        (lambda: Context().set_alpn_protocols("h2"), TypeError, "argument 'protocols': "),
        (lambda: Context().set_alpn_protocols(["h2", ""]), ValueError,
         'usage error: ALPN protocol "" must be 1..=255 bytes'),
        (lambda: Context().set_ciphers("A\0B"), ValueError, "usage error: cipher list contains a NUL byte"),
        (lambda: Context().set_curves_list("X25519\0"), ValueError, "usage error: curves list contains a NUL byte"),
        (lambda: Context().load_default_certs(2), ValueError, "purpose must be 0 (SERVER_AUTH) or 1 (CLIENT_AUTH)"),
        (lambda: Context().load_verify_locations(), ValueError,
         "usage error: load_verify_locations() needs at least one of cafile / capath"),
        (lambda: Context().load_verify_locations("a\0b", "c\0d"), ValueError,
         "usage error: cafile path contains a NUL byte"),
        (lambda: Context(3).set_session_id_context(b"x" * 33), ValueError,
         "usage error: session_id_context must be at most 32 bytes"),
        (lambda: Context(3).set_session_id_context("x"), TypeError,
         "argument 'ctx_id': 'str' object is not an instance of 'bytes'"),
        (lambda: Context(3).set_fingerprint(_velk.Fingerprint()), ValueError,
         "usage error: set_fingerprint() is client-only (servers do not send a ClientHello)"),
        (lambda: Context().set_fingerprint({}), TypeError,
         "argument 'fp': 'dict' object is not an instance of 'Fingerprint'"),
        (lambda: Context().set_fingerprint(), TypeError,
         "Context.set_fingerprint() missing 1 required positional argument: 'fp'"),
        (lambda: Context(3).load_cert_chain(b"x", None, "pw"), TypeError,
         "argument 'password': 'str' object is not an instance of 'bytes'"),
        (lambda: Context(3).load_cert_chain(b"x", None, lambda: b"pw"), TypeError, "argument 'password': "),
        (lambda: Context().set_sni_callback(len), ValueError, "usage error: set_servername_callback is server-side only"),
        (lambda: Context().set_sni_callback(None), ValueError, "usage error: set_servername_callback is server-side only"),
        (lambda: Context(3).set_sni_callback(42), TypeError, "SNI callback must be callable or None"),
        (lambda: Context().set_sni_callback(42), TypeError, "SNI callback must be callable or None"),
        (lambda: Context().set_ech_configs(bytearray()), TypeError, "argument 'ech': "),
        (lambda: Context().set_num_tickets(-1), OverflowError, None),
        (lambda: Context().set_keylog_filename("/nonexistent-dir/k"), CoreError, None),
        (lambda: Context().decode_cert_der("x"), TypeError, "argument 'der': "),
        (lambda: Context().set_check_hostname(1), TypeError, "argument 'v': 'int' object is not an instance of 'bool'"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message), str(info.value)


def test_check_hostname_needs_verification():
    c = Context()
    c.set_verify_mode(0)
    c.set_check_hostname(False)
    with pytest.raises(ValueError, match="Cannot enable check_hostname while verify_mode is CERT_NONE"):
        c.set_check_hostname(True)
    c.set_verify_mode(1)
    c.set_check_hostname(True)
    assert c.check_hostname() and c.verify_mode() == 1


def test_version_bounds_and_tickets_and_flags():
    c = Context()
    c.set_version_bounds(0, 9)
    c.set_version_bounds(min=3, max=3)
    c.set_num_tickets(100)
    assert c.num_tickets() == 16
    c.set_verify_flags(0x20)
    c.set_verify_flags(0x80000)
    assert c.verify_flags() == 0x80000


def test_protocol_errors_carry_the_label():
    with pytest.raises(CoreError) as info:
        Context().set_ciphers("NOT-A-CIPHER")
    assert info.value.args[0] == "Protocol"
    assert info.value.args[1].startswith("SSL_CTX_set_cipher_list: ")
    with pytest.raises(CoreError) as info:
        Context().add_trusted_cert_der(b"")
    assert info.value.args[0] == "Protocol" and info.value.args[1].startswith("d2i_X509 (cadata)")
    with pytest.raises(CoreError) as info:
        Context().load_verify_locations(cafile="/nonexistent/ca.pem")
    assert info.value.args[1].startswith("SSL_CTX_load_verify_locations: ")
    with pytest.raises(CoreError) as info:
        Context().set_keylog_filename("/nonexistent-dir/k")
    assert info.value.args == ("Protocol", "keylog_filename: could not open /nonexistent-dir/k: "
                                           "No such file or directory (os error 2)")
    with pytest.raises(CoreError) as info:
        Context().set_keylog_filename("a\0b")
    assert info.value.args[1] == "keylog_filename: could not open a\0b: file name contained an unexpected NUL byte"


def test_trust_store(pki, tmp_path):
    import pki as p

    c = Context()
    c.add_trusted_cert_der(p.der(pki.ca))
    assert c.cert_store_counts() == (1, 0)
    assert c.ca_certs_der() == [p.der(pki.ca)]
    path = tmp_path / "ca.pem"
    path.write_bytes(p.pem(pki.ca) + p.pem(pki.other))
    c2 = Context()
    c2.load_verify_locations(cafile=str(path))
    assert c2.cert_store_counts() == (2, 0)


def test_load_default_certs_purposes_are_the_same(pki, tmp_path, monkeypatch):
    import pki as p

    path = tmp_path / "ca.pem"
    path.write_bytes(p.pem(pki.ca))
    monkeypatch.setenv("SSL_CERT_FILE", str(path))
    for purpose in (0, 1):
        c = Context()
        c.load_default_certs(purpose)
        assert c.cert_store_counts() == (1, 0)


def test_load_cert_chain_with_encrypted_key(pki):
    import pki as p

    key = p.key_pem(pki.leaf_key, b"s3cret")
    Context(3).load_cert_chain(p.pem(pki.leaf), key, b"s3cret")
    with pytest.raises(CoreError) as info:
        Context(3).load_cert_chain(p.pem(pki.leaf), key)
    assert info.value.args[1].startswith("PEM_read_bio_PrivateKey")


def test_fingerprint_round_trip():
    c = Context()
    fp = _velk.Fingerprint(cipher_suites=[0xC02F], alpn=["h2"])
    c.set_fingerprint(fp)
    got = c.fingerprint()
    assert got is not fp and got.to_dict() == fp.to_dict()
    assert c.fingerprint() is not got
    c.set_fingerprint(None)
    assert c.fingerprint() is None


def test_set_ech_configs_derives_a_new_context():
    c = Context()
    c.set_alpn_protocols(["h2"])
    d = c.set_ech_configs(b"\x01\x02")
    assert d is not c and isinstance(d, Context)
    assert d.ech_config_list() == b"\x01\x02" and c.ech_config_list() is None
    e = d.set_ech_configs(None)
    assert e.ech_config_list() is None
    d.set_check_hostname(False)
    assert c.check_hostname() is True


def test_docstrings_and_signatures():
    assert Context.is_server.__doc__.endswith("Whether this context handshakes as a TLS server.")
    assert Context.load_cert_chain.__text_signature__ == "($self, cert_pem, key_pem=None, password=None)"
    assert Context.load_verify_locations.__text_signature__ == "($self, cafile=None, capath=None)"
    assert Context.__text_signature__ == "(protocol=2)"
    assert _velk.MemoryBio.read.__text_signature__ == "($self, n=...)"
