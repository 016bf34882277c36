"""A session resumes only under the verification that accepted its peer.

BoringSSL resumes with the verify result stored in the session: a session
obtained by a context that checked nothing (CERT_NONE) or trusted another CA
must not let a stricter context skip its checks. velk.SSLContext refuses a
session of another context as the standard library does; _velk refuses one
made under other verification settings, and a server resumes a ticket only
under the client-certificate checks that issued it."""
import ssl

import pytest

import _velk
import pki as p
import velk
from tls_helpers import connect, handshake, outcome, transfer

pytestmark = pytest.mark.timeout(60)

VERSIONS = {"TLS 1.3": 3, "TLS 1.2": 2}


@pytest.fixture(scope="module")
def stranger():
    """A PKI whose server the contexts under test do not trust."""
    return p.Pki()


def server_of(pki, version):
    ctx = _velk.Context(3)
    ctx.load_cert_chain(pki.chain())
    ctx.set_version_bounds(version, version)
    return ctx


def trusting(*pkis, verify=True):
    ctx = _velk.Context(2)
    if not verify:
        ctx.set_check_hostname(False)
        ctx.set_verify_mode(0)
    for pki in pkis:
        ctx.add_trusted_cert_der(p.der(pki.ca))
    return ctx


def session_from(client_ctx, server_ctx, hostname="localhost"):
    """A resumable session: TLS 1.3 tickets come after the handshake."""
    client, server = connect(client_ctx, server_ctx, hostname)
    handshake(client, server)
    assert transfer(server, client, b"x", (client, server)) == b"x"
    session = client.conn.session()
    assert session is not None
    return session


@pytest.mark.parametrize("version", VERSIONS.values(), ids=VERSIONS.keys())
def test_session_of_an_unverifying_context_is_refused(stranger, pki, version):
    server = server_of(stranger, version)
    session = session_from(trusting(verify=False), server)
    strict = trusting(pki)  # does not trust the stranger's server
    with pytest.raises(ValueError, match="usage error: session was made under other verification settings"):
        connect(strict, server, session=session)
    # Nor through the DER form.
    with pytest.raises(ValueError, match="other verification settings"):
        connect(strict, server, session=_velk.Session.from_der(session.to_der()))
    # Without the session the strict context checks, and fails.
    err_c, _ = outcome(*connect(strict, server))
    assert err_c is not None and err_c.args[0] == "Verification"


@pytest.mark.parametrize("version", VERSIONS.values(), ids=VERSIONS.keys())
def test_session_of_another_trust_store_or_name_is_refused(stranger, pki, version):
    server = server_of(stranger, version)
    session = session_from(trusting(stranger, pki), server)
    for other, hostname in ((trusting(stranger), "localhost"), (trusting(stranger, pki), "example.test")):
        with pytest.raises(ValueError, match="other verification settings"):
            connect(other, server, hostname, session=session)


@pytest.mark.parametrize("version", VERSIONS.values(), ids=VERSIONS.keys())
def test_same_settings_resume(pki, version):
    server = server_of(pki, version)
    ctx = trusting(pki)
    session = session_from(ctx, server)
    # The same context, a new one loaded alike, and the DER form all resume.
    for client_ctx, offered in ((ctx, session), (trusting(pki), session),
                                (trusting(pki), _velk.Session.from_der(session.to_der()))):
        client, srv = connect(client_ctx, server, session=offered)
        handshake(client, srv)
        assert client.conn.session_reused() and srv.conn.session_reused()


@pytest.mark.parametrize("version", VERSIONS.values(), ids=VERSIONS.keys())
def test_server_switched_to_stricter_checks_does_not_resume(pki, version):
    """A ticket issued where no client certificate was asked for resumes no
    handshake that an SNI callback moved to a context requiring one."""
    lax = server_of(pki, version)
    strict = server_of(pki, version)
    strict.set_verify_mode(2)
    strict.add_trusted_cert_der(p.der(pki.ca))
    names = {"strict.test": strict}

    def dispatch(view, name):
        if name in names:
            view.swap_context(names[name])

    lax.set_sni_callback(dispatch)
    client_ctx = trusting(pki)
    client_ctx.set_check_hostname(False)
    session = session_from(client_ctx, lax, "lax.test")
    client, server = connect(client_ctx, lax, "strict.test", session=session)
    err_c, err_s = outcome(client, server)
    # The client has no certificate: the handshake fails, never resumes.
    assert err_s is not None and not server.conn.session_reused()
    # Sessions of the lax name still resume.
    client, server = connect(client_ctx, lax, "lax.test", session=session)
    handshake(client, server)
    assert server.conn.session_reused()


# -- velk.SSLContext: the standard library's rule


def ssl_pipes(client_ctx, server_ctx, hostname="localhost", session=None):
    bios = [ssl.MemoryBIO() for _ in range(4)]
    client = client_ctx.wrap_bio(bios[0], bios[1], server_hostname=hostname, session=session)
    server = server_ctx.wrap_bio(bios[2], bios[3], server_side=True)
    for _ in range(6):
        for obj in (client, server):
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            bios[2].write(bios[1].read())
            bios[0].write(bios[3].read())
    server.write(b"x")
    bios[0].write(bios[3].read())
    assert client.read(1) == b"x"
    return client, server


@pytest.mark.parametrize("factory", [ssl.SSLContext, velk.SSLContext], ids=["stdlib", "velk"])
def test_sslcontext_refuses_a_session_of_another_context(files, factory):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    lax = factory(ssl.PROTOCOL_TLS_CLIENT)
    lax.check_hostname = False
    lax.verify_mode = ssl.CERT_NONE
    session = ssl_pipes(lax, server)[0].session
    strict = factory(ssl.PROTOCOL_TLS_CLIENT)
    strict.load_default_certs()
    with pytest.raises(ValueError, match=r"^Session refers to a different SSLContext\.$"):
        strict.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_hostname="localhost", session=session)
    obj = strict.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_hostname="localhost")
    with pytest.raises(ValueError, match=r"^Session refers to a different SSLContext\.$"):
        obj.session = session
    # Its own context resumes it.
    again, _ = ssl_pipes(lax, server, session=session)
    assert again.session_reused
    assert again.session is not None and session == session
