"""Certificates made at test time with the cryptography package."""
import datetime
import ipaddress

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def _name(*pairs):
    return x509.Name([x509.NameAttribute(oid, value) for oid, value in pairs])


def _cert(subject, key, issuer=None, issuer_key=None, *, ca=False, sans=None, not_before=None, not_after=None):
    issuer = issuer or subject
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before or NOW - DAY)
        .not_valid_after(not_after or NOW + 30 * DAY)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key((issuer_key or key).public_key()),
                       critical=False)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=not ca,
                                     data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                                     encipher_only=False, decipher_only=False), critical=True)
    )
    if not ca:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return builder.sign(issuer_key or key, hashes.SHA256())


def _key(kind="ec"):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def key_pem(key, password=None):
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption)


class Pki:
    """A CA, a leaf for localhost and friends; keys are P-256, or RSA-2048 for key="rsa"."""

    def __init__(self, key="ec"):
        self.ca_key = _key(key)
        self.ca = _cert(_name((NameOID.COUNTRY_NAME, "XX"), (NameOID.ORGANIZATION_NAME, "velk tests"),
                              (NameOID.COMMON_NAME, "velk test CA")), self.ca_key, ca=True)
        self.leaf_key = _key(key)
        sans = [x509.DNSName("localhost"), x509.DNSName("example.test"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.IPAddress(ipaddress.ip_address("::1"))]
        leaf_name = _name((NameOID.COUNTRY_NAME, "XX"), (NameOID.ORGANIZATION_NAME, "velk tests"),
                          (NameOID.COMMON_NAME, "localhost"))
        self.leaf = _cert(leaf_name, self.leaf_key, self.ca.subject, self.ca_key, sans=sans)
        self.expired = _cert(leaf_name, self.leaf_key, self.ca.subject, self.ca_key, sans=sans,
                             not_before=NOW - 10 * DAY, not_after=NOW - DAY)
        self.other_key = _key()
        self.other = _cert(_name((NameOID.COMMON_NAME, "other")), self.other_key, self.ca.subject, self.ca_key,
                           sans=[x509.DNSName("other.test")])

    def chain(self, cert=None):
        return pem(cert or self.leaf) + key_pem(self.leaf_key)

    def other_chain(self):
        return pem(self.other) + key_pem(self.other_key)
