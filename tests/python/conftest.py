import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import _velk  # noqa: E402
import pki as pki_module  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


@pytest.fixture(scope="session")
def fixtures_dir():
    return FIXTURES


@pytest.fixture(scope="session")
def pki():
    return pki_module.Pki()


@pytest.fixture
def server_ctx(pki):
    ctx = _velk.Context(3)
    ctx.load_cert_chain(pki.chain())
    return ctx


@pytest.fixture
def client_ctx(pki):
    ctx = _velk.Context(2)
    ctx.add_trusted_cert_der(pki_module.der(pki.ca))
    return ctx


class PkiFiles:
    """The test PKI written to a directory: files / "name" is a path, and
    .pki the Pki itself. chain.pem holds the localhost leaf and its key,
    leaf.pem and key.pem (password b"secret") the same apart, plain-key.pem
    the key without a password, ca.pem the CA,
    other.pem a certificate for other.test and its key."""

    def __init__(self, directory, pki):
        self.directory, self.pki = directory, pki
        (directory / "chain.pem").write_bytes(pki.chain())
        (directory / "leaf.pem").write_bytes(pki_module.pem(pki.leaf))
        (directory / "key.pem").write_bytes(pki_module.key_pem(pki.leaf_key, b"secret"))
        (directory / "plain-key.pem").write_bytes(pki_module.key_pem(pki.leaf_key))
        (directory / "ca.pem").write_bytes(pki_module.pem(pki.ca))
        (directory / "other.pem").write_bytes(pki.other_chain())

    def __truediv__(self, name):
        return self.directory / name


@pytest.fixture(scope="session")
def files(tmp_path_factory, pki):
    return PkiFiles(tmp_path_factory.mktemp("pki"), pki)
