"""The module object, its constants, CoreError and the symbol isolation."""
import pathlib
import shutil
import subprocess
import sys

import pytest

import _velk


def test_public_names_in_order():
    assert _velk.__all__ == ["MemoryBio", "Session", "Fingerprint", "Context", "Connection", "SniHandshakeView",
                             "CoreError", "BORINGSSL_VERSION", "JA4_SPEC_VERSION"]
    assert _velk.__doc__ == ""
    for name in _velk.__all__:
        assert hasattr(_velk, name)


def test_constants():
    assert _velk.JA4_SPEC_VERSION == "0.18.8"
    version = _velk.BORINGSSL_VERSION
    assert version.startswith("OpenSSL 1.1.1 (compatible; BoringSSL; ")
    assert version.endswith(")") and version.count(")") == 1


def test_core_error_class():
    err = _velk.CoreError
    assert issubclass(err, Exception)
    assert err.__name__ == "CoreError" and err.__module__ == "_velk"
    assert err.__doc__ is None
    e = err("WantRead", "operation would block: need to read more from the peer")
    assert e.args == ("WantRead", "operation would block: need to read more from the peer")
    assert not hasattr(e, "verify_code")


def test_classes_are_heap_types_of_the_module():
    fp = _velk.Fingerprint
    assert fp.__module__ == "_velk" and fp.__qualname__ == "Fingerprint"
    assert fp.to_dict.__text_signature__ == "($self)"
    assert fp.from_capture.__text_signature__ == "(raw)"
    assert fp.from_capture.__doc__ == "Parse a raw ClientHello record and return a fresh Fingerprint."
    inst = fp()
    with pytest.raises(AttributeError):
        inst.grease = False


def _module_path():
    return pathlib.Path(_velk.__file__)


def test_module_is_abi3():
    assert _module_path().name == "_velk.abi3.so"


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_only_pyinit_is_exported_and_no_openssl_is_linked():
    path = str(_module_path())
    defined = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in defined.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__velk"]
    undefined = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True)
    tls_prefixes = ("SSL_", "EVP_", "X509", "BIO_", "ERR_", "CRYPTO_", "MD5", "SHA256", "OPENSSL_")
    # BoringSSL's optional allocator hooks stay weak references; OpenSSL has
    # no such names, so nothing of OpenSSL's can bind to them.
    hooks = {"OPENSSL_memory_alloc", "OPENSSL_memory_free", "OPENSSL_memory_get_size"}
    leaked = [s for s in undefined.stdout.split() if s.startswith(tls_prefixes) and s not in hooks]
    assert leaked == []
    needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    assert "libssl" not in needed and "libcrypto" not in needed


def test_loads_beside_pythons_openssl():
    # OpenSSL is loaded first; _velk must still run on its own BoringSSL: a
    # handshake on P256Kyber768Draft00, a group OpenSSL does not have.
    here = pathlib.Path(__file__).resolve().parent
    code = r"""
import sys, ssl, hashlib
sys.path.insert(0, %r)
ctx = ssl.create_default_context()
assert ssl.OPENSSL_VERSION.startswith("OpenSSL 3"), ssl.OPENSSL_VERSION
import _velk, pki
from tls_helpers import connect, handshake
p = pki.Pki()
client, server = _velk.Context(), _velk.Context(3)
client.add_trusted_cert_der(pki.der(p.ca))
server.load_cert_chain(p.chain())
client.set_curves_list("P256Kyber768D00")
server.set_curves_list("P256Kyber768Draft00")
c, s = connect(client, server)
handshake(c, s)
assert c.conn.version() == "TLSv1.3"
fp = s.conn.observed_client_fingerprint()
assert fp.to_dict()["key_shares"] == [0xFE32]
assert fp.ja3_hash() == hashlib.md5(fp.ja3_string().encode()).hexdigest()
ssl.create_default_context()
print("ok")
""" % str(here)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
