"""A library that speaks HTTP/1.1 over a browser fingerprint offering h2
(aiohttp sets no ALPN list): when the server selects h2, the first bytes
the library writes are refused at once with an ssl.SSLError naming the
fix, instead of a request that waits for an answer that never comes. And
the warning about a consumer's narrower ALPN list points at the caller."""
import socket
import ssl
import subprocess
import sys
import textwrap
import warnings

import pytest

import velk

from http_peers import H2Probe

CLIENT = textwrap.dedent("""
    import asyncio, sys, aiohttp, velk
    async def main():
        ctx = velk.SSLContext(fingerprint="chromium")
        ctx.load_verify_locations(sys.argv[2])
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=60)) as session:
            try:
                async with session.get(sys.argv[1], ssl=ctx) as response:
                    print("status", response.status)
            except Exception as e:
                print("error", type(e).__name__, e)
    asyncio.run(main())
""")


@pytest.fixture(scope="module")
def probe(files):
    server = H2Probe(files)
    yield server
    server.close()


def test_http11_spoken_after_h2_was_selected_fails_at_once(files, probe):
    pytest.importorskip("aiohttp")
    try:
        out = subprocess.run([sys.executable, "-c", CLIENT, probe.url + "/", str(files / "ca.pem")],
                             capture_output=True, text=True, timeout=15)
    except subprocess.TimeoutExpired:
        pytest.fail("aiohttp still waited for an answer after 15 s")
    assert "error" in out.stdout, out.stdout + out.stderr[-2000:]
    assert 'set_alpn_protocols(["http/1.1"])' in out.stdout, out.stdout


def _objects(ctx, server_ctx):
    client_in, client_out, server_in, server_out = (ssl.MemoryBIO() for _ in range(4))
    client = ctx.wrap_bio(client_in, client_out, server_hostname="localhost")
    server = server_ctx.wrap_bio(server_in, server_out, server_side=True)
    for _ in range(10):
        for obj in (client, server):
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
        server_in.write(client_out.read())
        client_in.write(server_out.read())
    return client, server


@pytest.mark.parametrize("first, refused", [
    (b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", True),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", False),
    (b"PRI * HTTP", False),  # the preface in pieces
])
def test_the_first_bytes_after_h2_are_checked(files, first, refused):
    ctx = velk.SSLContext(fingerprint="chromium")
    ctx.load_verify_locations(files / "ca.pem")
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(files / "chain.pem")
    server_ctx.set_alpn_protocols(["h2"])
    client, _ = _objects(ctx, server_ctx)
    assert client.selected_alpn_protocol() == "h2"
    if refused:
        with pytest.raises(ssl.SSLError, match=r'set_alpn_protocols\(\["http/1.1"\]\)'):
            client.write(first)
    else:
        assert client.write(first) == len(first)
        if len(first) < 24:
            assert client.write(b"/2.0\r\n\r\nSM\r\n\r\n") > 0
            with pytest.raises(ssl.SSLError):  # a second start is no preface
                velk_client, _ = _objects(ctx, server_ctx)
                velk_client.write(b"PRI * HTTP")
                velk_client.write(b"/1.1 nonsense")


@pytest.mark.parametrize("fingerprint", [None, "chromium"])
def test_an_application_that_asked_for_h2_itself_is_not_checked(files, fingerprint):
    # Its own ALPN list says what it speaks (anyio's tests send plain bytes
    # over an "h2" they negotiated themselves).
    ctx = velk.SSLContext(fingerprint=fingerprint) if fingerprint else velk.SSLContext()
    ctx.load_verify_locations(files / "ca.pem")
    ctx.set_alpn_protocols(["h2"])
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(files / "chain.pem")
    server_ctx.set_alpn_protocols(["h2"])
    client, _ = _objects(ctx, server_ctx)
    assert client.selected_alpn_protocol() == "h2"
    assert client.write(b"world") == 5


def test_the_alpn_warning_points_at_the_callers_line(files):
    ctx = velk.SSLContext(fingerprint="chromium")
    ctx.set_alpn_protocols(["http/1.1"])
    pair = socket.socketpair()
    wraps = [lambda: ctx.wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_hostname="localhost"),
             lambda: ctx.wrap_socket(pair[0], server_hostname="localhost", do_handshake_on_connect=False)]
    try:
        for wrap in wraps:
            ctx._alpn_warned = False  # once per context: again for each way in
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                wrap()
            assert [w.filename for w in caught if w.category is RuntimeWarning] == [__file__]
    finally:
        for sock in pair:
            sock.close()
