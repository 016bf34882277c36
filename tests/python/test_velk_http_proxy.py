"""Tunnels through proxies (velk.http._proxy): HTTP CONNECT over TCP and
TLS, SOCKS5 with and without credentials, local and proxy-side name
resolution, SOCKS4/4a; blocking and asyncio; and every way a proxy can
fail, as ProxyError naming the reason or ProxyTimeout at the deadline."""
import asyncio
import os
import shutil
import socket
import ssl
import threading

import pytest

from velk.http import _proxy

from proxy_peers import ConnectProxy, Socks5Proxy


class _Echo:
    """A TCP server that sends back what it reads."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(sock,), daemon=True).start()

    @staticmethod
    def _echo(sock):
        with sock:
            while True:
                data = sock.recv(65536)
                if not data:
                    return
                sock.sendall(data)

    def close(self):
        self._listener.close()


@pytest.fixture(scope="module")
def echo():
    server = _Echo()
    yield server
    server.close()


def _proxy_tls(files):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(files / "chain.pem")
    return ctx


def _client_tls(files):
    return ssl.create_default_context(cafile=str(files / "ca.pem"))


def _start(files, kind):
    """A proxy of |kind| and the URL that reaches it."""
    if kind in ("http", "http-auth"):
        proxy = ConnectProxy(auth=("ann", "p@ss:word") if kind == "http-auth" else None)
        url = proxy.url.replace("://", "://ann:p%40ss%3Aword@") if kind == "http-auth" else proxy.url
        return proxy, url
    if kind == "https":
        proxy = ConnectProxy(tls=_proxy_tls(files))
        return proxy, f"https://localhost:{proxy.port}"
    scheme, _, auth = kind.partition("-")
    proxy = Socks5Proxy(auth=("ann", "secret") if auth else None)
    return proxy, f"{scheme}://{'ann:secret@' if auth else ''}{proxy.address}"


def _through_sync(files, url, port):
    stream = _proxy.open_tunnel(url, "localhost", port, timeout=10, ssl_context=_client_tls(files))
    try:
        stream.sendall(b"hello through the proxy")
        got = b""
        while len(got) < 23:
            got += stream.recv(100)
        return got
    finally:
        stream.close()


async def _through_async(files, url, port):
    reader, writer = await _proxy.open_tunnel_async(url, "localhost", port, timeout=10,
                                                    ssl_context=_client_tls(files))
    try:
        writer.write(b"hello through the proxy")
        return await reader.readexactly(23)
    finally:
        writer.close()


KINDS = ["http", "http-auth", "https", "socks5", "socks5-auth", "socks5h", "socks5h-auth", "socks4", "socks4a"]


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("kind", KINDS)
def test_bytes_go_through_every_kind_of_proxy(files, echo, kind, mode):
    proxy, url = _start(files, kind)
    try:
        if mode == "sync":
            got = _through_sync(files, url, echo.port)
        else:
            got = asyncio.run(_through_async(files, url, echo.port))
        assert got == b"hello through the proxy"
        if kind.startswith("http"):
            head = proxy.heads[-1].decode()
            assert head.startswith(f"CONNECT localhost:{echo.port} HTTP/1.1\r\n")
            assert ("Proxy-Authorization: Basic " in head) == (kind == "http-auth")
        else:
            seen = proxy.requests[-1]
            # socks5 and socks4 resolve here and send an address; socks5h and
            # socks4a send the name for the proxy to resolve.
            by_name = kind.startswith("socks5h") or kind == "socks4a"
            assert seen["host"] == ("localhost" if by_name else "127.0.0.1")
            assert seen["kind"] == (3 if by_name else 1)
            assert seen["port"] == echo.port
    finally:
        proxy.close()


FAILURES = [
    # (proxy, URL's credentials, what the error says)
    (lambda files: ConnectProxy(auth=("ann", "pw")), "", "wants credentials"),
    (lambda files: ConnectProxy(auth=("ann", "pw")), "ann:wrong@", "refused the credentials"),
    (lambda files: ConnectProxy(mode="refuse"), "", "refused the tunnel to localhost:9 (403 Forbidden)"),
    (lambda files: ConnectProxy(mode="close"), "", "closed the connection"),
    (lambda files: ConnectProxy(mode="garbage"), "", "something else than HTTP"),
    (lambda files: ConnectProxy(mode="endless"), "", "answer is"),
    (lambda files: Socks5Proxy(reply=5), "", "could not open localhost:9: connection refused"),
    (lambda files: Socks5Proxy(reply=2), "", "connection not allowed by ruleset"),
    (lambda files: Socks5Proxy(auth=("ann", "pw")), "", "accepts none of the methods"),
    (lambda files: Socks5Proxy(auth=("ann", "pw")), "ann:wrong@", "refused the user name and password"),
    (lambda files: Socks5Proxy(reply=0x5B), "socks4a", "request rejected or failed"),
]


def _failure_url(proxy, credentials, scheme=None):
    if isinstance(proxy, ConnectProxy):
        return f"http://{credentials}127.0.0.1:{proxy.port}"
    return f"{scheme or 'socks5h'}://{credentials}{proxy.address}"


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("make, credentials, reason", FAILURES)
def test_proxy_failures_are_proxy_errors_with_the_reason(files, make, credentials, reason, mode):
    proxy = make(files)
    scheme = credentials if credentials.startswith("socks") else None
    url = _failure_url(proxy, "" if scheme else credentials, scheme)
    try:
        with pytest.raises(_proxy.ProxyError) as caught:
            if mode == "sync":
                _proxy.open_tunnel(url, "localhost", 9, timeout=10)
            else:
                asyncio.run(_proxy.open_tunnel_async(url, "localhost", 9, timeout=10))
        assert reason in str(caught.value)
        assert not isinstance(caught.value, _proxy.ProxyTimeout)
    finally:
        proxy.close()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_silent_proxy_times_out_at_the_deadline(mode):
    proxy = ConnectProxy(mode="silent")
    try:
        with pytest.raises(_proxy.ProxyTimeout, match="did not answer in time"):
            if mode == "sync":
                _proxy.open_tunnel(proxy.url, "localhost", 9, timeout=0.5)
            else:
                asyncio.run(_proxy.open_tunnel_async(proxy.url, "localhost", 9, timeout=0.5))
    finally:
        proxy.close()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_an_unreachable_proxy_is_a_proxy_error(mode):
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    with pytest.raises(_proxy.ProxyError, match=f"cannot connect to the proxy at 127.0.0.1:{port}"):
        if mode == "sync":
            _proxy.open_tunnel(f"http://127.0.0.1:{port}", "localhost", 9, timeout=5)
        else:
            asyncio.run(_proxy.open_tunnel_async(f"socks5://127.0.0.1:{port}", "localhost", 9, timeout=5))


def test_proxy_urls_are_parsed_and_checked():
    url = _proxy.parse_proxy("http://ann:p%40ss@[::1]:3128")
    assert (url.scheme, url.host, url.port, url.username, url.password) == ("http", "::1", 3128, "ann", "p@ss")
    assert "p@ss" not in repr(url) and url.address == "[::1]:3128"
    assert _proxy.parse_proxy("proxy.test").port == 80
    assert _proxy.parse_proxy("socks5h://proxy.test").port == 1080
    assert _proxy.parse_proxy("https://proxy.test", auth=("a", "b")).username == "a"
    for bad in ["ftp://proxy.test", "http://", "http://proxy.test:99999"]:
        with pytest.raises(ValueError):
            _proxy.parse_proxy(bad)
    with pytest.raises(ValueError, match="CR, LF or NUL"):
        _proxy.connect_request("example.test", 443, [("Host", "example.test\r\nX-Injected: 1")])


# -- the transports through proxies

import httpx  # noqa: E402

import velk  # noqa: E402
import velk.http  # noqa: E402
from velk._h2fingerprint import profile  # noqa: E402

from http_peers import H2Probe, Http11Probe  # noqa: E402

PRESETS = ["chromium", "firefox"]
TRANSPORT_KINDS = ["http", "http-auth", "https", "socks5", "socks5-auth", "socks5h", "socks4a"]


@pytest.fixture(scope="module")
def recorder(files):
    """An HTTP/2 server whose TLS is velk's: it keeps each connection's JA4
    and first HTTP/2 flight."""
    server = H2Probe(files, velk_tls=True)
    yield server
    server.close()


def _start_for_transport(files, kind):
    return _start(files, kind)


def _get(files, url, mode, preset="chromium", **transport_options):
    ca = str(files / "ca.pem")
    if mode == "sync":
        with httpx.Client(transport=velk.http.Transport(preset, verify=ca, **transport_options)) as client:
            return client.get(url)

    async def run():
        async with httpx.AsyncClient(transport=velk.http.AsyncTransport(preset, verify=ca,
                                                                        **transport_options)) as client:
            return await client.get(url)
    return asyncio.run(run())


def same_but_padding(ja4, other):
    """Equal JA4s, or ones apart only by the padding extension (BoringSSL
    pads hellos of 256 to 511 bytes; GREASE ECH's random length moves a
    hello across that line)."""
    if ja4 == other:
        return True
    return abs(int(ja4[6:8]) - int(other[6:8])) == 1 and ja4[:6] + ja4[8:22] == other[:6] + other[8:22]


def _saw_the_browser(recorder, before, preset):
    """The recorder's newest connection showed the preset's JA4 and Akamai
    string (never Python's)."""
    info = velk.presets.info(preset)
    assert len(recorder.flights) == before + 1
    assert same_but_padding(recorder.ja4s[-1], info["velk_ja4"]), (recorder.ja4s[-1], info["velk_ja4"])
    assert profile(recorder.flights[before])["akamai"] == info["http2"]["akamai"]


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("preset", PRESETS)
@pytest.mark.parametrize("kind", TRANSPORT_KINDS)
def test_the_server_sees_the_browser_through_every_proxy(files, recorder, kind, preset, mode):
    proxy, url = _start_for_transport(files, kind)
    before = len(recorder.flights)
    try:
        response = _get(files, recorder.url + "/", mode, preset, proxy=url)
        assert response.status_code == 200 and response.http_version == "HTTP/2"
        _saw_the_browser(recorder, before, preset)
        if kind.startswith("http"):
            head = proxy.heads[-1].decode("latin-1")
            lines = [line.split(":", 1)[0] for line in head.split("\r\n")[1:] if line]
            captured = velk.presets.info(preset).get("proxy")
            if captured:  # the browser's CONNECT lines, in its order
                assert lines[:len(captured["connect"]["headers"])] == [n for n, _ in captured["connect"]["headers"]]
            assert ("Proxy-Authorization" in lines) == (kind == "http-auth")
        if kind == "https":
            # The proxy sees the preset's ClientHello too, offering http/1.1.
            info = velk.presets.info(preset)
            assert same_but_padding(proxy.ja4s[-1], info["velk_ja4"].replace("h2_", "h1_", 1))
    finally:
        proxy.close()


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("preset", PRESETS)
@pytest.mark.parametrize("kind", ["http", "http-auth", "socks5h"])
def test_plain_http_targets_through_proxies(files, kind, preset, mode):
    target = Http11Probe(files, tls=False)
    proxy, url = _start(files, kind)
    try:
        response = _get(files, target.url + "/page?q=1", mode, preset, proxy=url)
        assert response.status_code == 200 and response.text == "ok"
        seen = target.requests[-1]
        assert seen["request_line"] == "GET /page?q=1 HTTP/1.1"
        if kind.startswith("http"):
            # As browsers do: the request in absolute form to the proxy.
            head = proxy.heads[-1].decode("latin-1")
            assert head.startswith(f"GET {target.url}/page?q=1 HTTP/1.1\r\n")
            assert ("Proxy-Authorization: Basic " in head) == (kind == "http-auth")
            # The lines the browser writes to a proxy for an http:// page:
            # its connection lines and encodings as captured.
            captured = velk.presets.info(preset)["proxy"]["absolute_form"]["headers"]
            wanted = [[n, v] for n, v in captured if n.lower() in ("connection", "proxy-connection",
                                                                     "accept-encoding", "user-agent")]
            lines = [[n, v] for n, v in seen["headers"]
                     if n.lower() in ("connection", "proxy-connection", "accept-encoding", "user-agent")]
            assert lines == wanted
    finally:
        proxy.close()
        target.close()


TRANSPORT_FAILURES = [
    (lambda: ConnectProxy(auth=("ann", "pw")), httpx.ProxyError, "wants credentials"),
    (lambda: ConnectProxy(mode="refuse"), httpx.ProxyError, "403 Forbidden"),
    (lambda: ConnectProxy(mode="close"), httpx.ProxyError, "closed the connection"),
    (lambda: ConnectProxy(mode="silent"), httpx.ConnectTimeout, "did not answer in time"),
    (lambda: Socks5Proxy(reply=4), httpx.ProxyError, "host unreachable"),
]


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("make, error, reason", TRANSPORT_FAILURES)
def test_proxy_failures_are_httpx_errors_and_the_pool_recovers(files, recorder, make, error, reason, mode):
    proxy = make()
    url = proxy.url if isinstance(proxy, ConnectProxy) else f"socks5h://{proxy.address}"
    ca = str(files / "ca.pem")
    timeout = httpx.Timeout(10, connect=2, pool=5)

    def fix():
        proxy._reply, proxy.mode, proxy._auth = 0, "ok", None

    try:
        if mode == "sync":
            with httpx.Client(transport=velk.http.Transport(verify=ca, proxy=url), timeout=timeout) as client:
                for _ in range(2):  # more failures than one: nothing is left counted
                    with pytest.raises(error, match=reason):
                        client.get(recorder.url + "/")
                fix()
                assert client.get(recorder.url + "/").status_code == 200
        else:
            async def run():
                async with httpx.AsyncClient(transport=velk.http.AsyncTransport(verify=ca, proxy=url),
                                             timeout=timeout) as client:
                    for _ in range(2):
                        with pytest.raises(error, match=reason):
                            await client.get(recorder.url + "/")
                    fix()
                    return (await client.get(recorder.url + "/")).status_code
            assert asyncio.run(run()) == 200
    finally:
        proxy.close()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_httpx_clients_never_go_around_a_velk_transport(files, recorder, mode):
    """httpx.Client(transport=velk..., proxy=...) would mount httpx's own
    transport (Python's ClientHello) for the proxy: velk mounts its own."""
    proxy = ConnectProxy()
    ca = str(files / "ca.pem")
    before = len(recorder.flights)
    try:
        if mode == "sync":
            with httpx.Client(transport=velk.http.Transport("firefox", verify=ca), proxy=proxy.url) as client:
                assert client.get(recorder.url + "/").http_version == "HTTP/2"
        else:
            async def run():
                async with httpx.AsyncClient(transport=velk.http.AsyncTransport("firefox", verify=ca),
                                             proxy=proxy.url) as client:
                    return (await client.get(recorder.url + "/")).http_version
            assert asyncio.run(run()) == "HTTP/2"
        assert proxy.heads and proxy.heads[-1].startswith(b"CONNECT ")
        _saw_the_browser(recorder, before, "firefox")
    finally:
        proxy.close()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_velk_clients_take_proxies_mounts_and_the_environment(files, recorder, monkeypatch, mode):
    proxy = ConnectProxy()
    socks = Socks5Proxy()
    ca = str(files / "ca.pem")
    try:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "https_proxy"):
            monkeypatch.delenv(name, raising=False)
        cases = [
            ({}, "http"),                                              # the environment's proxy
            ({"proxy": f"socks5h://{socks.address}"}, "socks"),        # an explicit one wins
            ({"trust_env": False}, None),                              # no environment
            ({"mounts": {"https://": velk.http.Transport(verify=ca, proxy=f"socks5://{socks.address}")}}, "socks"),
        ]
        for options, through in cases:
            heads, requests, before = len(proxy.heads), len(socks.requests), len(recorder.flights)
            if mode == "sync":
                with velk.http.Client(preset="chromium", verify=ca, **options) as client:
                    assert client.get(recorder.url + "/").status_code == 200
            else:
                async_options = dict(options)
                if "mounts" in options:
                    async_options["mounts"] = {"https://": velk.http.AsyncTransport(
                        verify=ca, proxy=f"socks5://{socks.address}")}

                async def run():
                    async with velk.http.AsyncClient(preset="chromium", verify=ca, **async_options) as client:
                        return (await client.get(recorder.url + "/")).status_code
                assert asyncio.run(run()) == 200
            assert (len(proxy.heads) > heads) == (through == "http"), options
            assert (len(socks.requests) > requests) == (through == "socks"), options
            _saw_the_browser(recorder, before, "chromium")
        # NO_PROXY as httpx reads it: localhost goes direct.
        monkeypatch.setenv("NO_PROXY", "localhost")
        heads = len(proxy.heads)
        with velk.http.Client(verify=ca) as client:
            assert client.get(recorder.url + "/").status_code == 200
        assert len(proxy.heads) == heads
        # A bare transport given to httpx reads the environment too: never a
        # silent direct connection when HTTPS_PROXY is set.
        monkeypatch.delenv("NO_PROXY")
        with httpx.Client(transport=velk.http.Transport(verify=ca)) as client:
            assert client.get(recorder.url + "/").status_code == 200
        assert len(proxy.heads) == heads + 1
    finally:
        proxy.close()
        socks.close()


def test_a_stdlib_context_for_the_proxy_is_refused():
    with pytest.raises(TypeError, match="velk.SSLContext"):
        velk.http.Transport(proxy=httpx.Proxy("https://localhost:1", ssl_context=ssl.create_default_context()))


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("scheme, auth", [("socks5", None), ("socks5h", ("ann", "secret"))])
def test_through_debians_microsocks(files, recorder, scheme, auth, mode):
    from proxy_peers import Microsocks
    if not shutil.which("microsocks"):
        pytest.skip("microsocks is not installed (scripts/env.sh installs it)")
    proxy = Microsocks(auth)
    credentials = f"{auth[0]}:{auth[1]}@" if auth else ""
    before = len(recorder.flights)
    try:
        response = _get(files, recorder.url + "/", mode, "firefox", proxy=f"{scheme}://{credentials}{proxy.address}")
        assert response.status_code == 200 and response.http_version == "HTTP/2"
        _saw_the_browser(recorder, before, "firefox")
        if auth:
            with pytest.raises(httpx.ProxyError, match="refused the user name and password"):
                _get(files, recorder.url + "/", mode, proxy=f"{scheme}://ann:wrong@{proxy.address}")
    finally:
        proxy.close()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_an_httpx_proxy_brings_its_credentials_and_header_lines(files, recorder, mode):
    proxy = ConnectProxy(auth=("ann", "pw"))
    given = httpx.Proxy(proxy.url, auth=("ann", "pw"), headers={"X-Velk-Tag": "1"})
    ca = str(files / "ca.pem")
    try:
        if mode == "sync":
            with velk.http.Client(preset="chromium", verify=ca, proxy=given) as client:
                assert client.get(recorder.url + "/").status_code == 200
        else:
            async def run():
                async with velk.http.AsyncClient(preset="chromium", verify=ca, proxy=given) as client:
                    return (await client.get(recorder.url + "/")).status_code
            assert asyncio.run(run()) == 200
        lines = [line.split(":", 1)[0] for line in proxy.heads[-1].decode().split("\r\n")[1:] if line]
        browser = [name for name, _ in velk.presets.info("chromium")["proxy"]["connect"]["headers"]]
        assert lines == browser + ["X-Velk-Tag", "Proxy-Authorization"]
    finally:
        proxy.close()


def test_each_transport_reads_the_environments_proxies_as_they_are_now(monkeypatch):
    """The proxy variables are read once per distinct set of them: a change
    (any case, removal, REQUEST_METHOD) is seen by the next transport
    exactly as httpx reads it."""
    from httpx._utils import get_environment_proxies
    from velk.http import _common
    for name in list(os.environ):
        if name.lower().endswith("_proxy") or name == "REQUEST_METHOD":
            monkeypatch.delenv(name)
    assert _common.environment_proxies() == get_environment_proxies() == {}
    steps = [("HTTPS_PROXY", "http://a:1"), ("https_proxy", "http://b:2"), ("Http_Proxy", "http://c:3"),
             ("NO_PROXY", "localhost"), ("REQUEST_METHOD", "GET"), ("https_proxy", None), ("ALL_PROXY", "socks5://d:4"),
             ("HTTPS_PROXY", "http://e:5"), ("X_PROXY_Y", "http://f:6"), ("https_proxy", ""), ("HTTPS_PROXY", None)]
    seen = []
    for name, value in steps:
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value)
        assert _common.environment_proxies() == get_environment_proxies()
        seen.append(velk.http.Transport().routes.for_url(httpx.URL("https://example.com/")))
    assert [route.url.host if route else None for route in seen] == ["a", "b", "b", "b", "b", "a", "a", "e", "e", "d", "d"]
