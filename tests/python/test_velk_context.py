"""velk.SSLContext as an ssl.SSLContext: the settings it maps, the ones it
refuses, and the stdlib-shaped objects and errors it gives, checked against
Python's own ssl module as the peer."""
import socket
import ssl
import threading
import time
import warnings

import pytest

import pki as p
import velk

pytestmark = pytest.mark.timeout(60)


def client(files, **settings):
    ctx = velk.SSLContext()
    ctx.load_verify_locations(files / "ca.pem")
    for name, value in settings.items():
        setattr(ctx, name, value)
    return ctx


def stdlib_server(files, **settings):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    for name, value in settings.items():
        setattr(ctx, name, value)
    return ctx


class Pipes:
    """A client and a server ssl.SSLObject joined by four ssl.MemoryBIOs."""

    def __init__(self, client_ctx, server_ctx, hostname="localhost", **kwargs):
        self.bios = [ssl.MemoryBIO() for _ in range(4)]
        self.client = client_ctx.wrap_bio(self.bios[0], self.bios[1], server_hostname=hostname, **kwargs)
        self.server = server_ctx.wrap_bio(self.bios[2], self.bios[3], server_side=True)

    def move(self):
        self.bios[2].write(self.bios[1].read())
        self.bios[0].write(self.bios[3].read())

    def handshake(self):
        done = set()
        for _ in range(10):
            for obj in (self.client, self.server):
                if obj not in done:
                    try:
                        obj.do_handshake()
                        done.add(obj)
                    except ssl.SSLWantReadError:
                        pass
                self.move()
            if len(done) == 2:
                return self
        raise AssertionError("handshake did not finish")


# -- nothing reaches the inherited OpenSSL context

def test_every_public_name_is_mapped_or_refused():
    missing = [name for name in dir(ssl.SSLContext) if not name.startswith("_") and name not in vars(velk.SSLContext)]
    assert missing == []


@pytest.mark.parametrize("call", [
    lambda c: c.get_ciphers(), lambda c: c.session_stats(), lambda c: c.load_dh_params("x"),
    lambda c: c.set_npn_protocols(["h2"]), lambda c: c.security_level,
    lambda c: setattr(c, "hostname_checks_common_name", True),
    lambda c: c.set_psk_client_callback(None),
])
def test_what_cannot_be_honoured_raises(call):
    with pytest.raises(NotImplementedError, match="velk.SSLContext does not support"):
        call(velk.SSLContext())


def test_settings_leave_the_openssl_context_alone(files):
    base = ssl._ssl._SSLContext
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    untouched = {name: getattr(base, name).__get__(ctx) for name in
                 ("verify_mode", "check_hostname", "options", "verify_flags", "minimum_version",
                  "maximum_version", "num_tickets", "keylog_filename")}
    ctx.load_verify_locations(files / "ca.pem")
    ctx.load_cert_chain(files / "chain.pem")
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.verify_flags = ssl.VERIFY_X509_STRICT
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.options |= ssl.OP_NO_TICKET
    ctx.num_tickets = 1
    ctx.keylog_filename = str(files / "keylog.txt")
    ctx.set_alpn_protocols(["h2"])
    ctx.set_ciphers("ECDHE+AESGCM")
    ctx.sni_callback = lambda *a: None
    assert {name: getattr(base, name).__get__(ctx) for name in untouched} == untouched
    assert base.cert_store_stats(ctx) == {"x509": 0, "crl": 0, "x509_ca": 0}
    assert ctx.cert_store_stats()["x509_ca"] == 1
    assert (ctx.verify_mode, ctx.verify_flags, ctx.maximum_version, ctx.num_tickets) == (
        ssl.CERT_REQUIRED, ssl.VERIFY_X509_STRICT, ssl.TLSVersion.TLSv1_2, 1)


def test_truth_and_length_are_not_defined():
    ctx = velk.SSLContext()
    assert bool(ctx) and not hasattr(ctx, "__len__") and "__bool__" not in vars(velk.SSLContext)
    assert isinstance(ctx, ssl.SSLContext) and ctx.protocol == ssl.PROTOCOL_TLS_CLIENT
    assert velk.SSLContext(ssl.PROTOCOL_TLS_SERVER).protocol == ssl.PROTOCOL_TLS_SERVER
    with pytest.raises(ValueError):
        velk.SSLContext(ssl.PROTOCOL_TLS)


# -- the stdlib's rules for verification settings

def test_check_hostname_and_verify_mode_coupling():
    ctx = velk.SSLContext()
    assert (ctx.verify_mode, ctx.check_hostname) == (ssl.CERT_REQUIRED, True)
    with pytest.raises(ValueError, match="Cannot set verify_mode to CERT_NONE when check_hostname is enabled."):
        ctx.verify_mode = ssl.CERT_NONE
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.check_hostname = True
    assert ctx.verify_mode == ssl.CERT_REQUIRED and isinstance(ctx.verify_mode, ssl.VerifyMode)
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    assert (server.verify_mode, server.check_hostname) == (ssl.CERT_NONE, False)


def test_versions_and_options_reach_the_handshake(files):
    for settings, version in [({"maximum_version": ssl.TLSVersion.TLSv1_2}, "TLSv1.2"),
                              ({"options": ssl.OP_ALL | ssl.OP_NO_TLSv1_3}, "TLSv1.2"),
                              ({"minimum_version": ssl.TLSVersion.TLSv1}, "TLSv1.3"),
                              ({"minimum_version": ssl.TLSVersion.TLSv1_3}, "TLSv1.3")]:
        pipes = Pipes(client(files, **settings), stdlib_server(files)).handshake()
        assert pipes.client.version() == pipes.server.version() == version, settings
    old = velk.SSLContext()
    with pytest.warns(DeprecationWarning):  # accepted as the stdlib accepts it; the handshake fails
        old.maximum_version = ssl.TLSVersion.TLSv1_1
    assert old.maximum_version == ssl.TLSVersion.TLSv1_1
    with pytest.raises(ValueError, match="cannot honour"):
        velk.SSLContext().options = 1 << 60


def test_trust_store_forms(files):
    pki = files.pki
    for kwargs in [{"cafile": files / "ca.pem"}, {"cafile": str(files / "ca.pem").encode()},
                   {"cadata": p.pem(pki.ca).decode()}, {"cadata": p.der(pki.ca) + p.der(pki.other)}]:
        ctx = velk.SSLContext()
        ctx.load_verify_locations(**kwargs)
        ders = ctx.get_ca_certs(binary_form=True)
        assert p.der(pki.ca) in ders, kwargs
        assert ctx.get_ca_certs()[0]["subject"][-1] == (("commonName", "velk test CA"),)
    with pytest.raises(TypeError, match="cannot be all omitted"):
        velk.SSLContext().load_verify_locations()
    with pytest.raises(ssl.SSLError):
        velk.SSLContext().load_verify_locations(cadata=b"\x30\x82\xff\xff")


@pytest.mark.parametrize("password", [b"secret", "secret", lambda: b"secret", bytearray(b"secret")])
def test_cert_chain_with_a_separate_encrypted_key(files, password):
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "leaf.pem", files / "key.pem", password)
    ssl_client = ssl.create_default_context(cafile=str(files / "ca.pem"))
    pipes = Pipes(ssl_client, server).handshake()
    assert pipes.client.getpeercert()["subject"][-1] == (("commonName", "localhost"),)


def test_cert_chain_errors_are_ssl_errors(files):
    with pytest.raises(ssl.SSLError):
        velk.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(files / "leaf.pem", files / "key.pem", b"wrong")
    with pytest.raises(FileNotFoundError):
        velk.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(files / "missing.pem")


# -- ssl.SSLObject over memory pipes

def test_sslobject_lifecycle_against_python_ssl(files):
    pipes = Pipes(client(files), stdlib_server(files), hostname=b"localhost")
    obj = pipes.client
    assert type(obj) is ssl.SSLObject and obj.server_hostname == "localhost" and not obj.server_side
    assert obj.context is not None and isinstance(obj.context, velk.SSLContext)
    with pytest.raises(ValueError, match="handshake not done yet"):
        obj.getpeercert()
    with pytest.raises(ssl.SSLWantReadError) as info:
        obj.do_handshake()
    assert info.value.errno == ssl.SSL_ERROR_WANT_READ and info.value.reason is None
    pipes.handshake()
    assert obj.version() == "TLSv1.3" and obj.cipher()[1] == "TLSv1.3"
    assert obj.getpeercert(binary_form=True) == p.der(files.pki.leaf)
    assert obj.getpeercert()["subjectAltName"][0] == ("DNS", "localhost")
    assert obj.shared_ciphers() == [obj.cipher()] and obj.compression() is None
    pipes.server.write(b"hello world")
    pipes.move()
    assert obj.read(5) == b"hello" and obj.pending() == 6
    buffer = bytearray(10)
    assert obj.read(10, buffer) == 6 and bytes(buffer[:6]) == b" world"
    assert obj.write(memoryview(b"ping")) == 4
    pipes.move()
    assert pipes.server.read(10) == b"ping"


def test_close_notify_unwrap_and_after(files):
    pipes = Pipes(client(files), stdlib_server(files)).handshake()
    obj = pipes.client
    pipes.server.write(b"last")
    try:
        pipes.server.unwrap()
    except ssl.SSLWantReadError:
        pass
    pipes.move()
    pipes.bios[0].write(b"plain text after TLS")
    assert obj.read(100) == b"last"
    assert obj.read(100) == b""  # the peer's close_notify
    obj.unwrap()
    assert pipes.bios[0].read() == b"plain text after TLS"  # handed back
    with pytest.raises(ssl.SSLZeroReturnError):
        obj.read(100)
    with pytest.raises(ssl.SSLError) as info:
        obj.write(b"x")
    assert info.value.reason == "PROTOCOL_IS_SHUTDOWN" and info.value.library == "SSL"


def test_keylog_filename_writes_the_secrets(files, tmp_path):
    ctx = client(files)
    ctx.keylog_filename = tmp_path / "keys.log"
    assert ctx.keylog_filename == str(tmp_path / "keys.log")
    Pipes(ctx, stdlib_server(files)).handshake()
    labels = {line.split()[0] for line in (tmp_path / "keys.log").read_text().splitlines()}
    assert {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0"} <= labels


def test_getpeercert_under_cert_none(files):
    ctx = velk.SSLContext()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    pipes = Pipes(ctx, stdlib_server(files)).handshake()
    assert pipes.client.getpeercert() == {}
    assert pipes.client.getpeercert(True) == p.der(files.pki.leaf)


def test_session_resumption_through_sslobject(files):
    ctx, server = client(files), stdlib_server(files)
    first = Pipes(ctx, server).handshake()
    first.server.write(b"x")
    first.move()
    first.client.read(1)
    session = first.client.session
    again = Pipes(ctx, server, session=session).handshake()
    assert again.client.session_reused and again.server.session_reused


def test_wrong_side_and_missing_hostname(files):
    with pytest.raises(ssl.SSLError, match="Cannot create a server socket with a PROTOCOL_TLS_CLIENT context"):
        velk.SSLContext().wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_side=True)
    with pytest.raises(ValueError, match="check_hostname requires server_hostname"):
        velk.SSLContext().wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO())


# -- servers: SNI dispatch and observation

def test_sni_callback_swaps_to_another_context(files):
    other = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    other.load_cert_chain(files / "other.pem")
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    calls = []

    def on_name(sslobj, name, ctx):
        calls.append((type(sslobj), name, ctx))
        if name == "other.test":
            sslobj.context = other

    server.sni_callback = on_name
    pipes = Pipes(client(files), server, hostname="other.test").handshake()
    assert calls == [(ssl.SSLObject, "other.test", server)]
    assert pipes.client.getpeercert()["subjectAltName"] == (("DNS", "other.test"),)
    assert pipes.server.context is other
    fp = velk.client_fingerprint(pipes.server)
    assert fp is not None and fp.to_dict()["supported_groups"]
    with pytest.raises(ValueError, match="server-side"):
        velk.client_fingerprint(pipes.client)
    with pytest.raises(TypeError):
        velk.client_fingerprint(object())


def test_sni_callback_alert_aborts(files):
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    server.set_servername_callback(lambda obj, name, ctx: ssl.ALERT_DESCRIPTION_UNRECOGNIZED_NAME)
    pipes = Pipes(ssl.create_default_context(cafile=str(files / "ca.pem")), server)
    with pytest.raises(ssl.SSLWantReadError):
        pipes.client.do_handshake()
    pipes.move()
    with pytest.raises(ssl.SSLError):
        pipes.server.do_handshake()
    pipes.move()
    with pytest.raises(ssl.SSLError) as info:
        pipes.client.do_handshake()
    assert info.value.reason == "TLSV1_UNRECOGNIZED_NAME"  # as OpenSSL names the alert
    with pytest.raises(ValueError):
        velk.SSLContext().sni_callback = lambda *a: None


# -- sockets: the stdlib's SSLSocket with velk inside

def listening():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    return sock


def test_sslsocket_accept_and_makefile(files):
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    with listening() as raw_listener, server.wrap_socket(raw_listener, server_side=True) as listener:
        def serve():
            conn, _ = listener.accept()
            with conn, conn.makefile("rwb") as f:
                f.write(b"echo " + f.readline())
                f.flush()
        thread = threading.Thread(target=serve)
        thread.start()
        ctx = ssl.create_default_context(cafile=str(files / "ca.pem"))
        with socket.create_connection(listener.getsockname()) as raw, \
                ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"line\n")
            assert tls.makefile("rb").readline() == b"echo line\n"
        thread.join(10)


def test_socket_timeouts_and_nonblocking_want_errors(files):
    with listening() as silent:  # accepts TCP and never speaks TLS
        with socket.create_connection(silent.getsockname(), timeout=0.3) as raw:
            start = time.monotonic()
            with pytest.raises(socket.timeout, match="The handshake operation timed out"):
                client(files).wrap_socket(raw, server_hostname="localhost")
            assert 0.25 < time.monotonic() - start < 3
        with socket.create_connection(silent.getsockname()) as raw:
            tls = client(files).wrap_socket(raw, server_hostname="localhost", do_handshake_on_connect=False)
            tls.setblocking(False)
            with pytest.raises(ssl.SSLWantReadError):
                tls.do_handshake()


# -- one context shared by threads that set it again for every connection,
# as httpcore and urllib3 do

def test_shared_context_under_threads(files):
    ctx = client(files)
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    server.set_alpn_protocols(["h2", "http/1.1"])
    errors = []

    def work(i):
        try:
            for _ in range(20):
                protocols = ["http/1.1", "h2"]
                ctx.set_alpn_protocols(protocols)
                ctx.verify_mode = ssl.CERT_REQUIRED
                pipes = Pipes(ctx, server).handshake()
                assert pipes.client.selected_alpn_protocol() == "h2"
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []


# -- callbacks, lifetimes and threads through the velk objects

def raise_(error):
    raise error


@pytest.mark.parametrize("callback,printed", [
    (lambda obj, name, ctx: raise_(SystemExit(7)), "SystemExit: 7"),
    (lambda obj, name, ctx: raise_(KeyboardInterrupt()), "KeyboardInterrupt"),
    (lambda obj, name, ctx: obj.read(1), "busy in a call on the same thread"),
    (lambda obj, name, ctx: obj.do_handshake(), "busy in a call on the same thread"),
], ids=["SystemExit", "KeyboardInterrupt", "read own", "handshake own"])
def test_server_name_callback_that_raises_or_calls_back_fails_only_its_handshake(files, capsys, callback, printed):
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    server.sni_callback = callback
    with pytest.raises(ssl.SSLError):
        Pipes(client(files), server).handshake()
    assert printed in capsys.readouterr().err
    server.sni_callback = None
    assert Pipes(client(files), server).handshake().server.version() == "TLSv1.3"  # the context still works


def test_connections_outlive_their_released_contexts(files):
    """Both contexts dropped mid-handshake: the connections keep theirs, with
    their settings (ALPN here)."""
    import gc
    client_ctx = client(files)
    client_ctx.set_alpn_protocols(["h2"])
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    server.set_alpn_protocols(["h2"])
    pipes = Pipes(client_ctx, server)
    del client_ctx, server
    gc.collect()
    pipes.handshake()
    assert pipes.client.selected_alpn_protocol() == pipes.server.selected_alpn_protocol() == "h2"


def test_setters_racing_handshakes_on_shared_contexts(files):
    ctx, server = client(files), velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    errors, done = [], threading.Event()

    def handshakes():
        try:
            while not done.is_set():
                Pipes(ctx, server).handshake()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=handshakes) for _ in range(3)]
    for worker in workers:
        worker.start()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for i in range(100):
            ctx.set_ciphers("ECDHE+AESGCM" if i % 2 else "ECDHE+CHACHA20")
            ctx.set_alpn_protocols(["h2"] if i % 2 else ["http/1.1"])
            ctx.fingerprint = "chromium" if i % 3 else None
            server.set_ciphers("ECDHE+AESGCM")
            server.keylog_filename = files / "race-keys.log" if i % 2 else None
    done.set()
    for worker in workers:
        worker.join(30)
    assert not any(w.is_alive() for w in workers) and errors == []
