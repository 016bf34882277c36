"""Threads, callbacks and object lifetimes that must never crash, hang or
corrupt the interpreter.

Scenarios that crashed or hung before run in a child process with a time
limit, so that a crash or a deadlock fails the test instead of the run.
"""
import gc
import pathlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import _velk
from tls_helpers import connect, handshake, outcome, transfer

HERE = str(pathlib.Path(__file__).resolve().parent)

PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
import _velk, pki as p
from tls_helpers import connect, handshake, outcome, transfer, pump, step

pk = p.Pki()

def client_context():
    ctx = _velk.Context()
    ctx.add_trusted_cert_der(p.der(pk.ca))
    return ctx

def server_context():
    ctx = _velk.Context(3)
    ctx.load_cert_chain(pk.chain())
    return ctx
"""


def run_child(body, timeout=60):
    """Runs |body| after the prelude in a new interpreter; returns its result."""
    script = PRELUDE + textwrap.dedent(body)
    try:
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"child process hung for {timeout}s: {e.stderr!r}")


def assert_child_ok(body, timeout=60):
    out = run_child(body, timeout)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-3000:]}"
    assert out.stdout.strip().endswith("ok"), out.stdout
    return out


# --- setters racing handshakes ------------------------------------------------

SETTER_RACE = """
client_ctx, server_ctx = client_context(), server_context()
{setup}
stop = threading.Event()
errors = []

def handshakes():
    try:
        while not stop.is_set():
            client, server = connect(client_ctx, server_ctx)
            err_c, err_s = outcome(client, server)
            # The setter may legitimately make a handshake fail; what must
            # not happen is a crash.
            for e in (err_c, err_s):
                if e is not None and e.args[0] not in ("Protocol", "Verification"):
                    errors.append(e)
    except Exception as e:
        errors.append(e)

def setter():
    i = 0
    while not stop.is_set():
        {setter}
        i += 1

threads = [threading.Thread(target=handshakes) for _ in range(3)] + [threading.Thread(target=setter)]
for t in threads:
    t.start()
time.sleep(DURATION)
stop.set()
for t in threads:
    t.join(30)
assert not any(t.is_alive() for t in threads), "hang"
assert errors == [], errors
print("ok")
"""

SETTERS = {
    "client set_ciphers": ("", "client_ctx.set_ciphers('ECDHE-RSA-AES128-GCM-SHA256' if i % 2 else 'ALL')"),
    "server set_ciphers under TLS 1.2": (
        "server_ctx.set_version_bounds(2, 2)",
        "server_ctx.set_ciphers('ECDHE-ECDSA-AES128-GCM-SHA256' if i % 2 else 'ALL')",
    ),
    "client keylog on and off": ("", "client_ctx.set_keylog_filename(KEYLOG if i % 2 else None)"),
    "server keylog on and off": ("", "server_ctx.set_keylog_filename(KEYLOG if i % 2 else None)"),
    "server load_cert_chain": ("", "server_ctx.load_cert_chain(pk.chain())"),
    "client set_alpn_protocols": ("", "client_ctx.set_alpn_protocols(['h2'] if i % 2 else ['http/1.1', 'h2'])"),
    "fingerprint GREASE switching": (
        "fps = [_velk.Fingerprint(grease=True, compress_certificate=['brotli']), _velk.Fingerprint(grease=False)]",
        "client_ctx.set_fingerprint(fps[i % 2])",
    ),
}


@pytest.mark.parametrize("name", list(SETTERS))
def test_setter_racing_handshakes(name, tmp_path):
    setup, setter = SETTERS[name]
    keylog = str(tmp_path / "keys.log")
    assert_child_ok(f"KEYLOG = {keylog!r}\nDURATION = 2\n" + SETTER_RACE.format(setup=setup, setter=setter), timeout=90)


def test_setter_inside_a_handshake_of_its_own_context_is_refused(client_ctx, server_ctx):
    # The write would wait for the very step that runs the callback.
    seen = []

    def callback(view, name):
        try:
            server_ctx.set_ciphers("ALL")
        except ValueError as e:
            seen.append(str(e))

    server_ctx.set_sni_callback(callback)
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert seen == ["usage error: cannot change a context's settings from a callback of one of its own handshakes"]
    server_ctx.set_ciphers("ALL")  # fine outside


# --- wrap_bio lock order --------------------------------------------------------


def test_wrap_bio_with_pipes_in_opposite_roles_does_not_deadlock():
    assert_child_ok("""
    ctx = client_context()
    ctx.set_check_hostname(False)
    a, b = _velk.MemoryBio(), _velk.MemoryBio()
    stop = threading.Event()
    counts = [0, 0, 0]

    def wrap(i, x, y):
        while not stop.is_set():
            ctx.wrap_bio(x, y)
            counts[i] += 1

    def use():
        while not stop.is_set():
            a.write(b"x")
            a.read()
            counts[2] += 1

    threads = [threading.Thread(target=wrap, args=(0, a, b)), threading.Thread(target=wrap, args=(1, b, a)),
               threading.Thread(target=use)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    stop.set()
    for t in threads:
        t.join(20)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert min(counts) > 0, counts
    print("ok")
    """)


# --- verification of derived contexts ------------------------------------------


def test_derived_context_does_not_switch_off_verification_for_its_source(pki):
    untrusted = _velk.Context(3)
    untrusted.load_cert_chain(pki.chain())
    cc = _velk.Context()  # trusts nothing
    d = cc.set_ech_configs(None)
    d.set_check_hostname(False)
    d.set_verify_mode(0)
    assert cc.verify_mode() == 2 and d.verify_mode() == 0

    client, server = connect(cc, untrusted)
    err, _ = outcome(client, server)
    assert err is not None and err.args[0] == "Verification" and err.verify_code == 20

    client, server = connect(d, untrusted)
    handshake(client, server)

    client, server = connect(cc, untrusted)
    err, _ = outcome(client, server)
    assert err is not None and err.args[0] == "Verification"


# --- exceptions from the SNI callback ----------------------------------------------

SNI_RAISES = """
client_ctx, server_ctx = client_context(), server_context()
server_ctx.set_sni_callback(lambda view, name: {raise_expr})

def attempt():
    client, server = connect(client_ctx, server_ctx)
    err_c, err_s = outcome(client, server)
    assert err_s is not None and err_s.args[0] == "Protocol", err_s
    assert err_c is not None and "INTERNAL_ERROR" in err_c.args[1], err_c
    results.append("failed cleanly")

results = []
attempt()
t = threading.Thread(target=attempt)
t.start()
t.join(20)
assert not t.is_alive(), "hang on a worker thread"
client_ctx2 = client_context()
server_ctx.set_sni_callback(None)
client, server = connect(client_ctx2, server_ctx)
handshake(client, server)
assert results == ["failed cleanly"] * 2, results
print("ok")
"""


@pytest.mark.parametrize("raise_expr, printed", [
    ("sys.exit(7)", "SystemExit: 7"),
    ("(_ for _ in ()).throw(KeyboardInterrupt())", "KeyboardInterrupt"),
    ("1 / 0", "ZeroDivisionError"),
])
def test_any_exception_from_the_sni_callback_fails_only_that_handshake(raise_expr, printed):
    out = assert_child_ok(SNI_RAISES.format(raise_expr=raise_expr))
    assert out.stderr.count("Traceback (most recent call last)") == 2, out.stderr
    assert out.stderr.count(printed) == 2, out.stderr


# --- reference cycles through callbacks --------------------------------------------


class ServerHolder:
    def __init__(self, pki):
        self.ctx = _velk.Context(3)
        self.ctx.load_cert_chain(pki.chain())
        self.ctx.set_sni_callback(self.on_sni)
        self.names = []

    def on_sni(self, view, name):
        self.names.append(name)


def test_cycle_through_the_sni_callback_is_collected(pki, client_ctx):
    holder = ServerHolder(pki)
    client, server = connect(client_ctx, holder.ctx)
    handshake(client, server)
    assert holder.names == ["localhost"]
    holder.conn = server.conn  # a connection in the cycle too
    alive = weakref.ref(holder)
    del holder, server
    gc.collect()
    assert alive() is None


def test_callback_of_a_shared_ssl_ctx_survives_collection(pki, client_ctx):
    # Contexts that share an SSL_CTX (set_ech_configs) keep their callback.
    holder = ServerHolder(pki)
    derived = holder.ctx.set_ech_configs(None)
    del holder
    gc.collect()
    client, server = connect(client_ctx, derived)
    handshake(client, server)


# --- a released server context ---------------------------------------------------


def test_connection_keeps_its_server_context(pki, client_ctx, tmp_path):
    keylog = tmp_path / "keys.log"
    server_ctx = _velk.Context(3)
    server_ctx.load_cert_chain(pki.chain())
    server_ctx.set_alpn_protocols(["h2"])
    server_ctx.set_keylog_filename(str(keylog))
    other = _velk.Context(3)
    other.load_cert_chain(pki.other_chain())
    other.set_alpn_protocols(["h2"])
    other.set_keylog_filename(str(keylog))  # the key log of the context switched to
    swapped = []

    def callback(view, name, target=other):
        view.swap_context(target)
        swapped.append(name)

    server_ctx.set_sni_callback(callback)
    client_ctx.set_alpn_protocols(["h2"])
    client, server = connect(client_ctx, server_ctx, hostname="other.test")
    del server_ctx, other, callback
    gc.collect()
    handshake(client, server)
    assert swapped == ["other.test"]
    assert server.conn.selected_alpn() == "h2"
    assert client.conn.peer_cert_info()["subjectAltName"] == (("DNS", "other.test"),)
    assert "CLIENT_HANDSHAKE_TRAFFIC_SECRET" in keylog.read_text()


def test_connection_keeps_its_server_context_without_a_switch(pki, client_ctx, tmp_path):
    keylog = tmp_path / "keys.log"
    server_ctx = _velk.Context(3)
    server_ctx.load_cert_chain(pki.chain())
    server_ctx.set_alpn_protocols(["h2"])
    server_ctx.set_keylog_filename(str(keylog))
    client_ctx.set_alpn_protocols(["h2"])
    client, server = connect(client_ctx, server_ctx)
    del server_ctx
    gc.collect()
    handshake(client, server)
    assert server.conn.selected_alpn() == "h2"
    assert "SERVER_TRAFFIC_SECRET_0" in keylog.read_text()


# --- ECH retry configurations ----------------------------------------------------


def test_no_ech_retry_configs_after_an_ordinary_handshake(client_ctx, server_ctx):
    client, server = connect(client_ctx, server_ctx)
    assert client.conn.ech_retry_configs() is None
    handshake(client, server)
    assert client.conn.ech_retry_configs() is None
    assert server.conn.ech_retry_configs() is None


# --- ALPN names with non-ASCII bytes --------------------------------------------------


@pytest.mark.parametrize("server_list, client_list, selected", [
    (["é", "h2"], ["h2", "é"], "é"),
    (["é"], ["é"], "é"),
    (["h2", "é"], ["é", "h2"], "h2"),
    (["ÿ"], ["h2"], None),
])
def test_server_alpn_matches_non_ascii_names(client_ctx, server_ctx, server_list, client_list, selected):
    server_ctx.set_alpn_protocols(server_list)
    client_ctx.set_alpn_protocols(client_list)
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    assert server.conn.selected_alpn() == selected
    assert client.conn.selected_alpn() == selected


# --- one pipe, two threads ---------------------------------------------------------


def test_pipe_fed_by_one_thread_while_another_reads_the_connection():
    assert_child_ok("""
    client_ctx, server_ctx = client_context(), server_context()
    client, server = connect(client_ctx, server_ctx)
    handshake(client, server)
    chunk = bytes(range(256)) * 64
    total = 300
    for _ in range(total):
        client.conn.write(chunk)
    wire = client.outgoing.read()
    received = []

    def feed():
        for i in range(0, len(wire), 1000):
            server.incoming.write(wire[i:i + 1000])

    def read():
        got = 0
        deadline = time.time() + 30
        while got < total * len(chunk) and time.time() < deadline:
            try:
                data = server.conn.read(65536)
            except _velk.CoreError as e:
                assert e.args[0] == "WantRead", e
                continue
            received.append(data)
            got += len(data)

    threads = [threading.Thread(target=feed), threading.Thread(target=read)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(40)
    assert b"".join(received) == chunk * total
    print("ok")
    """)


def test_two_connections_writing_one_outgoing_pipe_on_two_threads():
    assert_child_ok("""
    client_ctx, server_ctx = client_context(), server_context()
    shared_out = _velk.MemoryBio()
    servers = []
    for _ in range(2):
        client = connect(client_ctx, server_ctx)[0]
        incoming = _velk.MemoryBio()
        server = server_ctx.wrap_bio(incoming, shared_out)
        for _ in range(10):  # one handshake at a time, so the shared pipe holds only its bytes
            for conn in (client.conn, server):
                try:
                    conn.do_handshake()
                except _velk.CoreError as e:
                    assert e.args[0] == "WantRead", e
            incoming.write(client.outgoing.read())
            client.incoming.write(shared_out.read())
        servers.append(server)
    record = b"r" * 16384
    written = [0, 0]
    stop = threading.Event()
    drained = []

    def write(i):
        for _ in range(400):
            written[i] += servers[i].write(record)

    def drain():
        while not stop.is_set():
            drained.append(len(shared_out.read()))

    drainer = threading.Thread(target=drain)
    drainer.start()
    writers = [threading.Thread(target=write, args=(i,)) for i in range(2)]
    for t in writers:
        t.start()
    for t in writers:
        t.join(30)
    stop.set()
    drainer.join(10)
    drained.append(len(shared_out.read()))
    assert written == [400 * 16384] * 2
    # 800 full TLS 1.3 records (16 KiB + 22 bytes each) and the servers'
    # session tickets: nothing lost, nothing doubled.
    extra = sum(drained) - 800 * (16384 + 22)
    assert 0 < extra < 4096, sum(drained)
    print("ok")
    """)


# --- a callback calling its own connection -------------------------------------------


def test_sni_callback_calling_its_own_connection_gets_an_error():
    out = assert_child_ok("""
    client_ctx, server_ctx = client_context(), server_context()
    holder = {}
    seen = []

    def callback(view, name):
        conn = holder["server"].conn
        for call in (conn.version, conn.selected_alpn, lambda: conn.read(1), conn.do_handshake, conn.shutdown,
                     lambda: conn.write(b"x")):
            try:
                call()
            except ValueError as e:
                seen.append(str(e))

    server_ctx.set_sni_callback(callback)
    client, server = connect(client_ctx, server_ctx)
    holder["server"] = server
    handshake(client, server)
    assert len(seen) == 6, seen
    print(seen[0])
    print("ok")
    """)
    assert "usage error: this object is busy in a call on the same thread" in out.stdout
