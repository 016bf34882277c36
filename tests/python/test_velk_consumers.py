"""velk.SSLContext inside the network stacks people use: a real request or
round trip through each, against local servers on 127.0.0.1, checking the
response and that the server saw velk's ClientHello (a velk server computes
the JA4 of what arrived; the expected JA4 comes from a velk client pumped by
hand through the same fingerprint).

asyncio and httpx are needed; the other consumers are imported where used,
so that the asyncio and httpx rows also run on interpreters that have only
those (tests/python/test_other_pythons.py)."""
import asyncio
import http.client
import socket
import ssl
import subprocess
import threading
import warnings

import httpx
import pytest

import velk
from https_server import BODY, HttpsServer, openssl_server
from tls_helpers import ssl_objects_handshake, without_preload

pytestmark = [pytest.mark.timeout(60),
              pytest.mark.filterwarnings("ignore:velk. the fingerprint offers ALPN:RuntimeWarning")]

BROWSER_ALPN = ["h2", "http/1.1"]
REQUEST = b"GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"


def browser_fingerprint(alpn=BROWSER_ALPN):
    return velk.Fingerprint(cipher_suites=[0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030],
                            supported_groups=[29, 23, 24], alpn=alpn, compress_certificate=["brotli"])


def velk_server_context(files, alpn=BROWSER_ALPN, chain="chain.pem"):
    ctx = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / chain)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def velk_client_context(files, alpn=None):
    ctx = velk.SSLContext()
    ctx.load_verify_locations(files / "ca.pem")
    ctx.fingerprint = browser_fingerprint()
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    return ctx


@pytest.fixture
def server(files):
    s = HttpsServer(velk_server_context(files))
    yield s
    s.close()


def expected_ja4(files, alpn):
    """The JA4 a velk server observes from a velk client with the browser
    fingerprint sending |alpn|, both pumped by hand through memory pipes."""
    client = velk_client_context(files)
    client.fingerprint = browser_fingerprint(alpn)
    server_ctx = velk_server_context(files)
    _, s = ssl_objects_handshake(client, server_ctx)
    return velk.client_fingerprint(s).ja4_string()


def body_of(response):
    return response.split(b"\r\n\r\n", 1)[1]


# -- the consumers: each makes one request with a velk client context and
# returns the body. HTTP/1.1-only ones set ["http/1.1"] as the README says.

def asyncio_open_connection(files, port):
    async def go():
        ctx = velk_client_context(files, ["http/1.1"])
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost")
        writer.write(REQUEST)
        data = await reader.read()
        writer.close()
        return body_of(data)
    return asyncio.run(go())


def asyncio_create_connection(files, port):
    async def go():
        done = asyncio.get_running_loop().create_future()

        class Client(asyncio.Protocol):
            data = b""

            def connection_made(self, transport):
                transport.write(REQUEST)

            def data_received(self, data):
                self.data += data

            def connection_lost(self, exc):
                done.set_result(self.data)

        ctx = velk_client_context(files, ["http/1.1"])
        await asyncio.get_running_loop().create_connection(Client, "127.0.0.1", port, ssl=ctx,
                                                           server_hostname="localhost")
        return body_of(await done)
    return asyncio.run(go())


def asyncio_start_tls(files, port):
    async def go():
        loop = asyncio.get_running_loop()
        done = loop.create_future()

        class Client(asyncio.Protocol):
            data = b""

            def data_received(self, data):
                self.data += data

            def connection_lost(self, exc):
                done.set_result(self.data)

        transport, protocol = await loop.create_connection(Client, "127.0.0.1", port)
        ctx = velk_client_context(files, ["http/1.1"])
        tls = await loop.start_tls(transport, protocol, ctx, server_hostname="localhost")
        tls.write(REQUEST)
        return body_of(await done)
    return asyncio.run(go())


def anyio_connect_tcp(files, port):
    anyio = pytest.importorskip("anyio")

    async def go():
        ctx = velk_client_context(files, ["http/1.1"])
        async with await anyio.connect_tcp("127.0.0.1", port, tls=True, ssl_context=ctx,
                                           tls_hostname="localhost") as stream:
            await stream.send(REQUEST)
            data = b""
            try:
                while True:
                    data += await stream.receive()
            except (anyio.EndOfStream, anyio.BrokenResourceError):
                pass
        return body_of(data)
    return anyio.run(go)


def trio_ssl_stream(files, port):
    trio = pytest.importorskip("trio")

    async def go():
        ctx = velk_client_context(files, ["http/1.1"])
        stream = await trio.open_ssl_over_tcp_stream("localhost", port, ssl_context=ctx)
        await stream.send_all(REQUEST)
        data = b""
        while chunk := await stream.receive_some():
            data += chunk
        await stream.aclose()
        return body_of(data)
    return trio.run(go)


def httpx_sync(files, port, http2=False):
    with httpx.Client(verify=velk_client_context(files), http2=http2) as client:
        response = client.get(f"https://localhost:{port}/")
        assert (response.http_version == "HTTP/2") if http2 else response.http_version.startswith("HTTP/1.")
        return response.content


def httpx_async(files, port, http2=False):
    async def go():
        async with httpx.AsyncClient(verify=velk_client_context(files), http2=http2) as client:
            response = await client.get(f"https://localhost:{port}/")
            assert (response.http_version == "HTTP/2") if http2 else response.http_version.startswith("HTTP/1.")
            return response.content
    return asyncio.run(go())


def aiohttp_client(files, port):
    aiohttp = pytest.importorskip("aiohttp")

    async def go():
        ctx = velk_client_context(files, ["http/1.1"])
        async with aiohttp.ClientSession() as session:
            async with session.get(f"https://localhost:{port}/", ssl=ctx) as response:
                return await response.read()
    return asyncio.run(go())


def urllib3_pool(files, port):
    urllib3 = pytest.importorskip("urllib3")
    with urllib3.PoolManager(ssl_context=velk_client_context(files)) as pool:
        return pool.request("GET", f"https://localhost:{port}/").data


def http_client(files, port):
    conn = http.client.HTTPSConnection("localhost", port, context=velk_client_context(files, ["http/1.1"]))
    conn.request("GET", "/")
    body = conn.getresponse().read()
    conn.close()
    return body


CONSUMERS = {
    "asyncio open_connection": (asyncio_open_connection, "http/1.1"),
    "asyncio create_connection": (asyncio_create_connection, "http/1.1"),
    "asyncio start_tls": (asyncio_start_tls, "http/1.1"),
    "anyio connect_tcp": (anyio_connect_tcp, "http/1.1"),
    "trio SSLStream": (trio_ssl_stream, "http/1.1"),
    "httpx sync HTTP/1.1": (httpx_sync, "http/1.1"),
    "httpx sync HTTP/2": (lambda f, port: httpx_sync(f, port, http2=True), "h2"),
    "httpx async HTTP/1.1": (httpx_async, "http/1.1"),
    "httpx async HTTP/2": (lambda f, port: httpx_async(f, port, http2=True), "h2"),
    "aiohttp client": (aiohttp_client, "http/1.1"),
    "urllib3": (urllib3_pool, "http/1.1"),
    "http.client": (http_client, "http/1.1"),
}


@pytest.mark.parametrize("name", list(CONSUMERS))
def test_consumer_request_shows_velks_client_hello(files, server, name):
    consume, alpn = CONSUMERS[name]
    assert consume(files, server.port) == BODY
    assert server.alpn[-1] == alpn
    sent = BROWSER_ALPN if alpn == "h2" else ["http/1.1"]
    assert server.ja4[-1] == expected_ja4(files, sent)


def stdlib_server_context(files):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    ctx.set_alpn_protocols(BROWSER_ALPN)
    return ctx


@pytest.mark.parametrize("name", list(CONSUMERS))
def test_consumer_request_to_a_python_ssl_server(files, name):
    consume, alpn = CONSUMERS[name]
    server = HttpsServer(stdlib_server_context(files))
    try:
        assert consume(files, server.port) == BODY
        assert server.alpn[-1] == alpn
    finally:
        server.close()


@pytest.mark.parametrize("name", ["asyncio open_connection", "httpx sync HTTP/1.1", "urllib3", "http.client"])
def test_consumer_request_to_openssl_s_server(files, name):
    server, port = openssl_server(files, "-www", "-alpn", "http/1.1")  # answers GET with a status page
    try:
        assert b"s_server" in CONSUMERS[name][0](files, port)
    finally:
        server.kill()
        server.wait()


def test_a_python_ssl_client_looks_different(files, server):
    """The JA4 check above can fail: Python's own ClientHello differs."""
    ctx = ssl.create_default_context(cafile=str(files / "ca.pem"))
    ctx.set_alpn_protocols(["http/1.1"])
    with socket.create_connection(("127.0.0.1", server.port)) as raw, \
            ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(REQUEST)
        assert tls.recv(4096)
    assert server.ja4[-1] != expected_ja4(files, ["http/1.1"])


def test_httpx_alpn_rule(files, server):
    """http2=True keeps the fingerprint's ALPN list and order; http2=False
    sends the caller's list, with one warning per context."""
    ctx = velk_client_context(files)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with httpx.Client(verify=ctx, http2=True) as client:
            assert client.get(server.url).http_version == "HTTP/2"
    assert server.ja4[-1] == expected_ja4(files, BROWSER_ALPN)
    with pytest.warns(RuntimeWarning, match="sending \\['http/1.1'\\]") as caught:
        with httpx.Client(verify=ctx, http2=False) as client:
            for _ in range(2):
                assert client.get(server.url, headers={"connection": "close"}).http_version == "HTTP/1.1"
    assert len([w for w in caught if issubclass(w.category, RuntimeWarning)]) == 1
    assert server.ja4[-1] == expected_ja4(files, ["http/1.1"]) != expected_ja4(files, BROWSER_ALPN)


# -- velk as the server, reached by independent clients

def test_asyncio_server_with_curl_and_python_clients(files, server):
    out = subprocess.run(["curl", "-sS", "--http1.1", "--cacert", str(files / "ca.pem"), server.url],
                         env=without_preload(), capture_output=True, timeout=30)
    assert out.stdout == BODY, out.stderr
    assert server.alpn[-1] == "http/1.1" and server.ja4[-1].startswith("t13d")
    ctx = ssl.create_default_context(cafile=str(files / "ca.pem"))
    conn = http.client.HTTPSConnection("localhost", server.port, context=ctx)
    conn.request("GET", "/")
    assert conn.getresponse().read() == BODY
    conn.close()
    assert len(set(server.ja4)) == 2  # curl and Python differ


def test_aiohttp_server_with_a_velk_server_context(files):
    web = pytest.importorskip("aiohttp.web")

    async def go():
        app = web.Application()
        seen = []

        async def hello(request):
            seen.append(velk.client_fingerprint(request.transport.get_extra_info("ssl_object")))
            return web.Response(body=BODY)

        app.router.add_get("/", hello)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=velk_server_context(files, alpn=None))
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        try:
            async with httpx.AsyncClient(verify=velk_client_context(files)) as client:
                response = await client.get(f"https://localhost:{port}/")
        finally:
            await runner.cleanup()
        return response.content, seen
    content, seen = asyncio.run(go())
    assert content == BODY and seen[0].ja4_string() == expected_ja4(files, ["http/1.1"])


def test_websockets_asyncio_client_and_server(files):
    websockets = pytest.importorskip("websockets")

    async def go():
        async def echo(ws):
            fp = velk.client_fingerprint(ws.transport.get_extra_info("ssl_object"))
            await ws.send(fp.ja4_string())
            async for message in ws:
                await ws.send(message)

        async with websockets.serve(echo, "127.0.0.1", 0, ssl=velk_server_context(files, alpn=None)) as srv:
            port = srv.sockets[0].getsockname()[1]
            ctx = velk_client_context(files, ["http/1.1"])
            async with websockets.connect(f"wss://localhost:{port}/", ssl=ctx) as ws:
                ja4 = await ws.recv()
                await ws.send("ping")
                return ja4, await ws.recv()
    ja4, reply = asyncio.run(go())
    assert reply == "ping" and ja4 == expected_ja4(files, ["http/1.1"])


def test_websockets_sync_client_and_server(files):
    client = pytest.importorskip("websockets.sync.client")
    server = pytest.importorskip("websockets.sync.server")

    def echo(ws):
        for message in ws:
            ws.send(message)

    with server.serve(echo, "127.0.0.1", 0, ssl=velk_server_context(files, alpn=None)) as srv:
        thread = threading.Thread(target=srv.serve_forever, daemon=True)
        thread.start()
        port = srv.socket.getsockname()[1]
        with client.connect(f"wss://localhost:{port}/",
                                            ssl=velk_client_context(files, ["http/1.1"])) as ws:
            ws.send("ping")
            assert ws.recv() == "ping"
        srv.shutdown()
        thread.join(10)


# -- failures through each layer

def untrusted(files):
    ctx = velk.SSLContext()
    ctx.fingerprint = browser_fingerprint()
    return ctx


def verification_error(error):
    """The ssl.SSLCertVerificationError behind a consumer's own exception."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, ssl.SSLCertVerificationError) and hasattr(error, "verify_code"):
            return error
        seen.add(id(error))
        error = getattr(error, "certificate_error", None) or error.__cause__ or error.__context__ or next(
            (a for a in getattr(error, "args", ()) if isinstance(a, BaseException)), None)
    return None


def fail_asyncio(ctx, port, host):
    async def go():
        _, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname=host)
        writer.close()
    asyncio.run(go())


def fail_httpx(ctx, port, host):
    with httpx.Client(verify=ctx) as client:
        client.get(f"https://{host}:{port}/")


def fail_httpx_async(ctx, port, host):
    async def go():
        async with httpx.AsyncClient(verify=ctx) as client:
            await client.get(f"https://{host}:{port}/")
    asyncio.run(go())


def fail_urllib3(ctx, port, host):
    urllib3 = pytest.importorskip("urllib3")
    with urllib3.PoolManager(ssl_context=ctx, retries=False) as pool:
        pool.request("GET", f"https://{host}:{port}/")


def fail_aiohttp(ctx, port, host):
    aiohttp = pytest.importorskip("aiohttp")

    async def go():
        async with aiohttp.ClientSession() as session:
            async with session.get(f"https://{host}:{port}/", ssl=ctx) as response:
                await response.read()
    asyncio.run(go())


FAILING = {"asyncio": fail_asyncio, "httpx": fail_httpx, "httpx async": fail_httpx_async,
           "urllib3": fail_urllib3, "aiohttp": fail_aiohttp}


@pytest.mark.parametrize("layer", list(FAILING))
@pytest.mark.parametrize("case,code", [("untrusted", 20), ("hostname", 62)])
def test_verification_failures(files, layer, case, code):
    ctx = untrusted(files) if case == "untrusted" else velk_client_context(files)
    if layer == "aiohttp":
        ctx.set_alpn_protocols(["http/1.1"])
    server = HttpsServer(velk_server_context(files, chain="chain.pem" if case == "untrusted" else "other.pem"))
    try:
        with pytest.raises(Exception) as info:
            FAILING[layer](ctx, server.port, "localhost")
    finally:
        server.close()
    error = verification_error(info.value)
    assert error is not None, repr(info.value)
    assert error.verify_code == code and error.reason == "CERTIFICATE_VERIFY_FAILED"
    assert "certificate verify failed" in str(error)
    if code == 62:
        assert error.verify_message == "Hostname mismatch, certificate is not valid for 'localhost'."


def test_peer_closing_without_close_notify(files):
    truncating = HttpsServer(velk_server_context(files, alpn=None), close_notify=False)
    try:
        with pytest.raises(httpx.RemoteProtocolError):
            httpx_sync(files, truncating.port)

        for suppress in (True, False):
            with socket.create_connection(("127.0.0.1", truncating.port)) as raw:
                ctx = velk_client_context(files, ["http/1.1"])
                with ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=suppress) as tls:
                    tls.sendall(REQUEST)
                    assert tls.recv(4096).endswith(b"partial")
                    if suppress:
                        assert tls.recv(4096) == b""
                        continue
                    with pytest.raises(ssl.SSLEOFError) as info:
                        tls.recv(4096)
        assert info.value.reason == "UNEXPECTED_EOF_WHILE_READING" and info.value.errno == ssl.SSL_ERROR_EOF
    finally:
        truncating.close()


def test_no_alpn_overlap_with_openssl_server(files):
    server, port = openssl_server(files, "-alpn", "spdy/1")
    try:
        with pytest.raises(ssl.SSLError) as info:
            with socket.create_connection(("127.0.0.1", port)) as raw:
                velk_client_context(files).wrap_socket(raw, server_hostname="localhost")
        assert info.value.reason == "TLSV1_ALERT_NO_APPLICATION_PROTOCOL"
        assert info.value.library == "SSL" and info.value.errno == ssl.SSL_ERROR_SSL
    finally:
        server.kill()
        server.wait()
