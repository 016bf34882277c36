"""The server-name callback bridge."""
import pytest

import _velk
from _velk import CoreError
from tls_helpers import connect, handshake, outcome


def run(client_ctx, server_ctx, hostname="localhost"):
    client, server = connect(client_ctx, server_ctx, hostname=hostname)
    handshake(client, server)
    return client, server


def expect_alert(client_ctx, server_ctx, alert_name):
    """The client's handshake fails, reporting the server's alert."""
    client, server = connect(client_ctx, server_ctx)
    client_error, server_error = outcome(client, server)
    assert client_error.args[0] == "Protocol" and server_error.args[0] == "Protocol"
    assert alert_name in client_error.args[1], client_error.args[1]
    return client_error


def test_accept_sees_view_and_name(client_ctx, server_ctx):
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs))

    server_ctx.set_sni_callback(callback)
    run(client_ctx, server_ctx, hostname="example.test")
    (view, name), kwargs = calls[0]
    assert kwargs == {} and name == "example.test"
    assert isinstance(view, _velk.SniHandshakeView) and view.server_name == "example.test"


def test_no_sni_gives_none(client_ctx, server_ctx):
    names = []
    server_ctx.set_sni_callback(lambda view, name: names.append((name, view.server_name)))
    run(client_ctx, server_ctx, hostname="127.0.0.1")
    assert names == [(None, None)]


def test_swap_context(client_ctx, server_ctx, pki):
    import pki as p

    other = _velk.Context(3)
    other.load_cert_chain(pki.other_chain())
    other.set_alpn_protocols(["h2"])
    server_ctx.set_alpn_protocols(["http/1.1"])
    client_ctx.set_alpn_protocols(["http/1.1", "h2"])

    def callback(view, name):
        if name == "other.test":
            assert view.swap_context(other) is None

    server_ctx.set_sni_callback(callback)
    client, _ = run(client_ctx, server_ctx, hostname="other.test")
    assert client.conn.peer_chain_der()[0] == p.der(pki.other)
    assert client.conn.selected_alpn() == "h2"
    client, _ = run(client_ctx, server_ctx)
    assert client.conn.selected_alpn() == "http/1.1"


def test_saved_view_after_return(client_ctx, server_ctx):
    saved = []
    server_ctx.set_sni_callback(lambda view, name: saved.append(view))
    run(client_ctx, server_ctx)
    view = saved[0]
    assert view.server_name == "localhost"
    with pytest.raises(RuntimeError) as info:
        view.swap_context(server_ctx)
    assert str(info.value) == "SniHandshakeView is no longer valid (the callback has returned)"
    with pytest.raises(TypeError) as info:
        view.swap_context(None)
    assert str(info.value) == "argument 'new_ctx': 'None' is not an instance of 'Context'"


@pytest.mark.parametrize(
    "returned, alert, printed",
    [
        (112, "UNRECOGNIZED_NAME", None),
        (True, "reason(1001)", None),  # a bool is an int: alert 1
        (300, "INTERNAL_ERROR", "ValueError: SNI callback alert code must fit in a byte (0..=255)"),
        ("x", "INTERNAL_ERROR", "TypeError: SNI callback must return None or an int TLS alert code"),
        (-1, "INTERNAL_ERROR", "TypeError: SNI callback must return None or an int TLS alert code"),
        (70000, "INTERNAL_ERROR", "TypeError: SNI callback must return None or an int TLS alert code"),
    ],
)
def test_return_values(client_ctx, server_ctx, capsys, returned, alert, printed):
    server_ctx.set_sni_callback(lambda view, name: returned)
    expect_alert(client_ctx, server_ctx, alert)
    err = capsys.readouterr().err
    if printed is None:
        assert err == ""
    else:
        assert printed in err


def test_raising_callback_prints_the_traceback(client_ctx, server_ctx, capsys):
    def callback(view, name):
        raise KeyError("boom")

    server_ctx.set_sni_callback(callback)
    expect_alert(client_ctx, server_ctx, "INTERNAL_ERROR")
    err = capsys.readouterr().err
    assert "Traceback" in err and "KeyError: 'boom'" in err


def test_clearing_and_callable_lifetime(client_ctx, server_ctx):
    import gc
    import weakref

    class Callback:
        def __call__(self, view, name):
            return 112

    cb = Callback()
    ref = weakref.ref(cb)
    server_ctx.set_sni_callback(cb)
    del cb
    gc.collect()
    assert ref() is not None  # the context keeps it alive
    expect_alert(client_ctx, server_ctx, "UNRECOGNIZED_NAME")
    server_ctx.set_sni_callback(None)
    gc.collect()
    assert ref() is None
    run(client_ctx, server_ctx)
