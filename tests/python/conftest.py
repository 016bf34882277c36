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
