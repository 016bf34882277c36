"""Certificate dictionaries against what Python's own ssl module reports."""
import datetime
import ssl

import pytest

import _velk
import pki as p
from tls_helpers import connect, handshake

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def reference(cert, tmp_path):
    path = tmp_path / "cert.pem"
    path.write_bytes(p.pem(cert))
    return ssl._ssl._test_decode_cert(str(path))


def comparable(d):
    # The ssl module also reports OCSP / caIssuers / CRL points; we never do.
    return {k: v for k, v in d.items() if k not in ("OCSP", "caIssuers", "crlDistributionPoints")}


def test_peer_cert_info_matches_ssl(client_ctx, server_ctx, pki, tmp_path):
    client, server = connect(client_ctx, server_ctx)
    assert client.conn.peer_cert_info() is None
    handshake(client, server)
    info = client.conn.peer_cert_info()
    assert info == comparable(reference(pki.leaf, tmp_path))
    assert list(info) == ["subject", "issuer", "version", "serialNumber", "notBefore", "notAfter", "subjectAltName"]
    assert info["subject"] == ((("countryName", "XX"),), (("organizationName", "velk tests"),),
                               (("commonName", "localhost"),))
    assert info["subjectAltName"] == (("DNS", "localhost"), ("DNS", "example.test"), ("IP Address", "127.0.0.1"),
                                      ("IP Address", "0:0:0:0:0:0:0:1"))
    assert server.conn.peer_cert_info() is None


def test_decode_cert_der(pki, tmp_path):
    ctx = _velk.Context()
    for cert in (pki.ca, pki.leaf, pki.other, pki.expired):
        assert ctx.decode_cert_der(p.der(cert)) == comparable(reference(cert, tmp_path))
    assert ctx.decode_cert_der(b"") is None
    assert ctx.decode_cert_der(b"\x30\x03garbage") is None
    assert ctx.decode_cert_der(bytes(range(200))) is None
    assert ctx.decode_cert_der(p.der(pki.ca) + b"trailing") == ctx.decode_cert_der(p.der(pki.ca))


def test_no_san_version_1_and_day_padding(tmp_path):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "v1")])
    start = datetime.datetime(2025, 1, 5, 12, 0, 0, tzinfo=datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(0xABCDEF).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))
    d = _velk.Context().decode_cert_der(p.der(cert))
    assert len(d) == 6 and "subjectAltName" not in d
    assert d["version"] == 3
    assert d["notBefore"] == "Jan  5 12:00:00 2025 GMT"
    assert d["serialNumber"] == "ABCDEF"
    assert d == comparable(reference(cert, tmp_path))
