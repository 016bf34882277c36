"""velk.http against independent HTTP/2 servers: what the transports send
first, held against what the real browsers sent (captured into the
presets), and real exchanges through httpx with hypercorn and with an h2
server that misbehaves on request."""
import asyncio
import gc
import hashlib
import os
import re
import shutil
import ssl
import threading
import weakref

import httpx
import pytest

import velk
import velk.http
from velk._h2fingerprint import profile

from http_peers import H2Probe, Http11Probe, Hypercorn, Nghttpd, _pattern, expected_download

BROWSERS = ["chromium", "firefox"]


@pytest.fixture(scope="module")
def probe(files):
    server = H2Probe(files)
    yield server
    server.close()


@pytest.fixture(scope="module")
def probe_http11(files):
    server = Http11Probe(files)
    yield server
    server.close()


@pytest.fixture(scope="module")
def hypercorn(files):
    pytest.importorskip("hypercorn")
    server = Hypercorn(files)
    yield server
    server.close()


@pytest.fixture(scope="module")
def hypercorn_http11(files):
    pytest.importorskip("hypercorn")
    server = Hypercorn(files, alpn=["http/1.1"])
    yield server
    server.close()


def _client(files, preset="chromium", **kwargs):
    return httpx.Client(transport=velk.http.Transport(preset, verify=str(files / "ca.pem")), **kwargs)


def _async_client(files, preset="chromium", **kwargs):
    return httpx.AsyncClient(transport=velk.http.AsyncTransport(preset, verify=str(files / "ca.pem")), **kwargs)


def _placeless(headers):
    """Header pairs with host names and ports out of the values, which
    differ between the browsers' capture server and ours."""
    return [(name, re.sub(r"(example\.test|localhost):\d+", "HOST", value)) for name, value in headers]


def _send_like_the_browser(client, url):
    """A navigation, then an image and a POST fetch with the cookies,
    referer and origin the browser had; returns nothing, the probe keeps
    what arrived."""
    client.get(url + "/")
    client.cookies.set("velk_a", "1")
    client.cookies.set("velk_b", "2")
    referer = {"referer": url + "/"}
    client.get(url + "/image.png", headers=referer, extensions={"velk_kind": "subresource"})
    client.post(url + "/form", content=b"{}", extensions={"velk_kind": "fetch"},
                headers={**referer, "content-type": "application/json", "origin": url})


def _seen(probe, before):
    flight = profile(probe.flights[before])
    requests = [r for r in probe.requests[len(probe.requests) - 3:]]
    return flight, requests


def _check_as_captured(preset, flight, requests):
    http2 = velk.presets.info(preset)["http2"]
    captured = http2["captured"]
    assert flight["akamai"] == http2["akamai"]
    assert flight["settings"] == http2["settings"]
    assert flight["connection_window_update"] == http2["connection_window_update"]
    assert flight["stream_window_update"] == http2["stream_window_update"]
    assert flight["first_stream_id"] == captured["navigation"]["stream_id"]
    first = captured["navigation"]
    assert flight["headers_priority"] == first["priority"]
    # The navigation without cookies, then the image and the POST with them:
    # names, order and values as the browser sent them.
    for request, kind in zip(requests, ["navigation", "subresource", "fetch_post"]):
        assert _placeless(request["headers"]) == _placeless(captured[kind]["headers"]), kind
        assert request["priority"] == captured[kind]["priority"], kind


@pytest.mark.parametrize("preset", BROWSERS)
def test_sync_first_flight_and_requests_are_the_browsers(files, probe, preset):
    before = len(probe.flights)
    with _client(files, preset) as client:
        _send_like_the_browser(client, probe.url)
    assert len(probe.flights) == before + 1  # one connection
    _check_as_captured(preset, *_seen(probe, before))


@pytest.mark.parametrize("preset", BROWSERS)
def test_async_first_flight_and_requests_are_the_browsers(files, probe, preset):
    async def run():
        async with _async_client(files, preset) as client:
            await client.get(probe.url + "/")
            client.cookies.set("velk_a", "1")
            client.cookies.set("velk_b", "2")
            referer = {"referer": probe.url + "/"}
            await client.get(probe.url + "/image.png", headers=referer, extensions={"velk_kind": "subresource"})
            await client.post(probe.url + "/form", content=b"{}", extensions={"velk_kind": "fetch"},
                              headers={**referer, "content-type": "application/json", "origin": probe.url})
    before = len(probe.flights)
    asyncio.run(run())
    assert len(probe.flights) == before + 1
    _check_as_captured(preset, *_seen(probe, before))


@pytest.mark.parametrize("preset", BROWSERS)
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_http11_requests_are_the_browsers(files, probe_http11, preset, mode):
    """Against a server without h2: the header lines of the browser's
    navigation, image and POST fetch over HTTP/1.1, names in its case."""
    before = len(probe_http11.requests)
    if mode == "sync":
        with _client(files, preset) as client:
            _send_like_the_browser(client, probe_http11.url)
    else:
        async def run():
            async with _async_client(files, preset) as client:
                loop = asyncio.get_running_loop()

                class Bridge:  # the sync steps, each run on this loop
                    cookies = client.cookies

                    def get(self, url, **kw):
                        return asyncio.run_coroutine_threadsafe(client.get(url, **kw), loop).result(10)

                    def post(self, url, **kw):
                        return asyncio.run_coroutine_threadsafe(client.post(url, **kw), loop).result(10)
                await loop.run_in_executor(None, _send_like_the_browser, Bridge(), probe_http11.url)
        asyncio.run(run())
    captured = velk.presets.info(preset)["http1"]["captured"]
    seen = probe_http11.requests[before:]
    assert [r["request_line"] for r in seen] == ["GET / HTTP/1.1", "GET /image.png HTTP/1.1", "POST /form HTTP/1.1"]
    for request, kind in zip(seen, ["navigation", "subresource", "fetch_post"]):
        assert _placeless(request["headers"]) == _placeless(captured[kind]["headers"]), kind


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_pool_timeout_and_recovery(files, probe_http11, mode):
    """With one HTTP/1.1 connection allowed and in use, a request waits for
    it until its pool timeout; once the first response is closed the next
    request gets the connection."""
    url = probe_http11.url + "/"
    short = httpx.Timeout(5, pool=0.2)
    kwargs = {"verify": str(files / "ca.pem"), "max_connections_per_origin": 1}
    if mode == "sync":
        with httpx.Client(transport=velk.http.Transport("chromium", **kwargs)) as client:
            with client.stream("GET", url):
                with pytest.raises(httpx.PoolTimeout):
                    client.get(url, timeout=short)
            assert client.get(url, timeout=short).status_code == 200
    else:
        async def run():
            async with httpx.AsyncClient(transport=velk.http.AsyncTransport("chromium", **kwargs)) as client:
                async with client.stream("GET", url):
                    with pytest.raises(httpx.PoolTimeout):
                        await client.get(url, timeout=short)
                assert (await client.get(url, timeout=short)).status_code == 200
        asyncio.run(run())


def test_own_headers_keep_their_place_and_unknown_ones_go_last(files, probe):
    with _client(files, "chromium") as client:
        client.get(probe.url + "/", headers={"User-Agent": "mine", "X-Extra": "1", "Accept-Language": "de"})
    names = [name for name, _ in probe.requests[-1]["headers"]]
    values = dict(probe.requests[-1]["headers"])
    template = [name for name, _ in velk.presets.info("chromium")["http2"]["captured"]["navigation"]["headers"]]
    assert names == template + ["x-extra"]
    assert values["user-agent"] == "mine" and values["accept-language"] == "de"


def test_grease_setting_goes_last_in_the_preface(files, probe):
    transport = velk.http.Transport("chromium", verify=str(files / "ca.pem"), grease_setting=True)
    before = len(probe.flights)
    with httpx.Client(transport=transport) as client:
        assert client.get(probe.url + "/").status_code == 200
    settings = profile(probe.flights[before])["settings"]
    plain = velk.presets.info("chromium")["http2"]["settings"]
    assert settings[:-1] == plain
    assert settings[-1][0] & 0x0F0F == 0x0A0A and (settings[-1][0] >> 4) & 0xF == settings[-1][0] >> 12


def test_profiles_of_one_preset_share_nothing_a_caller_changes():
    plain = velk.presets.info("chromium")["http2"]
    changed = velk.http.Profile("chromium", grease_setting=True)
    changed.settings.append((9, 9))
    changed.pseudo_header_order.reverse()
    fresh = velk.http.Profile("chromium")
    assert [list(pair) for pair in fresh.settings] == plain["settings"]
    assert fresh.pseudo_header_order == plain["pseudo_header_order"]
    assert fresh.grease_setting is False  # the preset's own
    assert fresh.preface_settings() == [tuple(pair) for pair in plain["settings"]]


def test_chromium_streams_depend_on_the_open_stream_before_them(files, probe):
    async def run():
        async with _async_client(files, "chromium", timeout=10) as client:
            slow = asyncio.ensure_future(client.get(probe.url + "/slow"))
            await asyncio.sleep(0.3)
            await client.get(probe.url + "/after")
            await slow
    asyncio.run(run())
    slow, after = probe.requests[-2:]
    assert slow["path"] == "/slow" and after["path"] == "/after"
    assert after["priority"] == {"exclusive": 1, "depends_on": slow["stream_id"], "weight": 256}


def test_exchanges_over_http2(files, hypercorn):
    with _client(files, follow_redirects=True) as client:
        redirected = client.get(hypercorn.url + "/redirect")
        assert redirected.status_code == 200 and [r.status_code for r in redirected.history] == [302]
        assert redirected.http_version == "HTTP/2" and redirected.json()["http_version"] == "2"
        client.get(hypercorn.url + "/set-cookies")
        echoed = dict(client.get(hypercorn.url + "/headers").json()["headers"])
        assert echoed["cookie"] in ("first=1; second=2", "second=2; first=1")
        assert client.get(hypercorn.url + "/gzip").text == "gzip " * 1000
        assert client.get(hypercorn.url + "/brotli").text == "brotli " * 1000
        upload = b"u" * (5 << 20) + b"end"
        assert client.post(hypercorn.url + "/upload", content=upload).json() == {
            "size": len(upload), "sha256": hashlib.sha256(upload).hexdigest()}


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_new_connections_first_request_is_sent_whole_or_refused(files, hypercorn, mode):
    """The first request of a new connection goes out as the handshake
    ends, before the connection around it is made: an upload's body follows
    its HEADERS; a request that cannot be sent raises, sends nothing, and
    leaves the connection to the next request."""
    upload = os.urandom(3 << 20)
    want = {"size": len(upload), "sha256": hashlib.sha256(upload).hexdigest()}
    url = hypercorn.url

    def sync():
        with _client(files) as client:
            sent = client.post(url + "/upload", content=upload).json()
        with _client(files) as client:
            with pytest.raises(httpx.LocalProtocolError, match="HTTP/2"):
                client.get(url + "/headers", headers={"x-bad": "a\nb"})
            return sent, client.get(url + "/headers").json()

    async def asynchronous():
        async with _async_client(files) as client:
            sent = (await client.post(url + "/upload", content=upload)).json()
        async with _async_client(files) as client:
            with pytest.raises(httpx.LocalProtocolError, match="HTTP/2"):
                await client.get(url + "/headers", headers={"x-bad": "a\nb"})
            return sent, (await client.get(url + "/headers")).json()
    sent, echoed = sync() if mode == "sync" else asyncio.run(asynchronous())
    assert sent == want
    assert echoed["http_version"] == "2" and "x-bad" not in dict(echoed["headers"])


@pytest.mark.skipif(not shutil.which("nghttpd"), reason="nghttpd (nghttp2-server) not installed")
def test_exchanges_with_nghttpd(files, tmp_path):
    """nghttp2's own server, in C: a 16 MiB file, then 40 files at once."""
    big, small = os.urandom(16 << 20), [os.urandom(1000 + i * 997) for i in range(40)]
    (tmp_path / "big").write_bytes(big)
    for i, data in enumerate(small):
        (tmp_path / f"small{i}").write_bytes(data)
    server = Nghttpd(files, tmp_path)
    try:
        with _client(files, "firefox") as client:
            response = client.get(server.url + "/big")
            assert response.http_version == "HTTP/2" and response.content == big

        async def run():
            async with _async_client(files, "chromium") as client:
                return await asyncio.gather(*[client.get(f"{server.url}/small{i}") for i in range(40)])
        assert [r.content for r in asyncio.run(run())] == small
    finally:
        server.close()


@pytest.mark.parametrize("stream_class", ["TlsSocket", "NativeTlsSocket"])
@pytest.mark.parametrize("version", ["TLSv1_2", "TLSv1_3"])
def test_tls_socket_sends_its_finished_as_the_handshake_ends(files, version, stream_class):
    """The client's last handshake flight is sent by the time the handshake
    ends: a caller that reads first gets what a server that speaks first
    after the handshake sends once it has the Finished."""
    import socket
    from velk.http import _tls
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(str(files / "chain.pem"), password=b"secret")
    server_ctx.minimum_version = server_ctx.maximum_version = getattr(ssl.TLSVersion, version)
    listener = socket.create_server(("127.0.0.1", 0))
    errors = []
    handshaken = threading.Event()

    def serve():
        try:
            conn, _ = listener.accept()
            conn.settimeout(10)
            with server_ctx.wrap_socket(conn, server_side=True) as tls:
                handshaken.set()
                tls.sendall(b"the server speaks first")
                tls.recv(1)
        except Exception as e:  # the client's assertion says what went wrong
            errors.append(e)
    thread = threading.Thread(target=serve)
    thread.start()
    client_ctx = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_ctx.load_verify_locations(str(files / "ca.pem"))
    sock = socket.create_connection(listener.getsockname(), timeout=5)
    try:
        tls = getattr(_tls, stream_class)(sock, client_ctx, "localhost")
        assert handshaken.wait(5)  # the Finished came without a read or a write
        assert tls.recv(1 << 16) == b"the server speaks first"
    finally:
        sock.close()
        thread.join()
        listener.close()
    assert errors == []


def test_received_frames_are_not_formatted(files, tmp_path, monkeypatch):
    """h2 formats every frame it receives for a trace log nobody reads (a
    hex dump of each DATA payload, a fifth of a download's time): the
    session's frames never reach hyperframe's formatting, and still work."""
    import hyperframe.frame
    formatted = []
    monkeypatch.setattr(hyperframe.frame.Frame, "__repr__", lambda frame: formatted.append(frame) or "frame")
    body = os.urandom(1 << 20)
    (tmp_path / "body").write_bytes(body)
    server = Nghttpd(files, tmp_path)
    try:
        with _client(files) as client:
            assert client.get(server.url + "/body").content == body

        async def run():
            async with _async_client(files, "firefox") as client:
                return await asyncio.gather(*[client.get(server.url + "/body") for _ in range(3)])
        assert [r.content for r in asyncio.run(run())] == [body] * 3
    finally:
        server.close()
    assert formatted == []


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_64_mib_download_through_flow_control(files, hypercorn, mode):
    """Streamed: in pieces as they come (none held back for the whole)."""
    size = 64 << 20
    url = f"{hypercorn.url}/download?size={size}"
    pieces = []
    if mode == "sync":
        with _client(files) as client, client.stream("GET", url) as response:
            digest = hashlib.sha256()
            for chunk in response.iter_raw():
                digest.update(chunk)
                pieces.append(len(chunk))
    else:
        async def run():
            async with _async_client(files) as client:
                async with client.stream("GET", url) as response:
                    digest = hashlib.sha256()
                    async for chunk in response.aiter_raw():
                        digest.update(chunk)
                        pieces.append(len(chunk))
                    return digest
        digest = asyncio.run(run())
    assert digest.hexdigest() == expected_download(size)
    assert len(pieces) > 16 and max(pieces) <= 16 << 20


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_body_read_whole_comes_in_one_piece(files, hypercorn, mode, monkeypatch):
    """A response read whole (get(), read()) is the one object its bytes
    were written into as they came, byte-exact, with httpx's accounting;
    the connection serves the next request."""
    from velk.http import _async, _sync
    body_class, name = (_sync._H2Body, "read_whole") if mode == "sync" else (_async._H2Body, "aread_whole")
    taken = []
    real = getattr(body_class, name)
    if mode == "sync":
        def spy(self):
            taken.append(real(self))
            return taken[-1]
    else:
        async def spy(self):
            taken.append(await real(self))
            return taken[-1]
    monkeypatch.setattr(body_class, name, spy)
    size = (20 << 20) + 12345  # past chromium's 15 MiB stream window
    url = f"{hypercorn.url}/download?size={size}"
    if mode == "sync":
        with _client(files) as client:
            response = client.get(url)
            after = client.get(f"{hypercorn.url}/download?size=100")
    else:
        async def run():
            async with _async_client(files) as client:
                return await client.get(url), await client.get(f"{hypercorn.url}/download?size=100")
        response, after = asyncio.run(run())
    assert hashlib.sha256(response.content).hexdigest() == expected_download(size)
    if velk.http._native.engine_name(None) == "native":
        assert taken[0] is response.content
    else:  # the h2 package's session collects nothing: httpx joins the pieces
        assert taken[0] is None
    assert response.num_bytes_downloaded == size
    assert response.is_closed and response.is_stream_consumed and response.elapsed.total_seconds() > 0
    assert after.content == _pattern(100)[0][:100] and after.http_version == "HTTP/2"


def test_50_concurrent_streams_share_one_connection(files, hypercorn):
    async def run():
        async with _async_client(files, "firefox") as client:
            return await asyncio.gather(*[client.get(f"{hypercorn.url}/download?size={i * 1000}")
                                          for i in range(50)])
    responses = asyncio.run(run())
    assert [len(r.content) for r in responses] == [i * 1000 for i in range(50)]
    assert {r.http_version for r in responses} == {"HTTP/2"}

    async def ports():
        async with _async_client(files, "firefox") as client:
            answers = await asyncio.gather(*[client.get(hypercorn.url + "/client") for _ in range(50)])
            return {tuple(a.json()) for a in answers}
    assert len(asyncio.run(ports())) == 1


def test_threads_share_one_connection(files, hypercorn):
    seen, errors = [], []
    with _client(files) as client:
        def work():
            try:
                for _ in range(5):
                    seen.append(tuple(client.get(hypercorn.url + "/client").json()))
            except Exception as e:  # reported below
                errors.append(e)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
    assert not errors and len(seen) == 40 and len(set(seen)) == 1


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_server_without_h2_is_spoken_to_over_http11(files, hypercorn_http11, mode):
    url = hypercorn_http11.url
    if mode == "sync":
        with _client(files, follow_redirects=True) as client:
            client.get(url + "/set-cookies")
            responses = [client.get(url + "/redirect"), client.get(url + "/gzip"),
                         client.post(url + "/upload", content=b"x" * 100000)]
    else:
        async def run():
            async with _async_client(files, follow_redirects=True) as client:
                await client.get(url + "/set-cookies")
                return [await client.get(url + "/redirect"), await client.get(url + "/gzip"),
                        await client.post(url + "/upload", content=b"x" * 100000)]
        responses = asyncio.run(run())
    echoed, gzipped, uploaded = responses
    assert {r.http_version for r in responses} == {"HTTP/1.1"}
    headers = echoed.json()["headers"]
    assert headers[0] == ["host", f"localhost:{hypercorn_http11.port}"] and headers[1] == ["connection", "keep-alive"]
    assert ["cookie", "first=1; second=2"] in headers and echoed.json()["http_version"] == "1.1"
    assert gzipped.text == "gzip " * 1000 and uploaded.json()["size"] == 100000


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_server_misbehaviour(files, probe, mode):
    """GOAWAY before the request was processed: retried on a new connection;
    GOAWAY during a response: the response completes and the next request
    opens a new connection; RST_STREAM: an error naming the code;
    REFUSED_STREAM: retried; a read timeout leaves the connection usable."""
    def exchanges(get):
        out = {}
        connections = probe.connections
        out["goaway_before"] = (get(f"/goaway-before?{mode}").status_code, probe.connections - connections)
        connections = probe.connections
        during = get("/goaway-during")
        out["goaway_during"] = (during.status_code, len(during.content) > 5)
        out["after_goaway"] = (get("/").status_code, probe.connections - connections)
        try:
            get("/reset")
        except httpx.RemoteProtocolError as e:
            out["reset"] = str(e)
        out["refuse"] = get(f"/refuse?{mode}").status_code
        try:
            get("/slow", timeout=0.5)
        except httpx.ReadTimeout:
            out["timeout"] = True
        out["after_timeout"] = get("/").status_code
        return out

    if mode == "sync":
        with _client(files) as client:
            out = exchanges(lambda path, **kw: client.get(probe.url + path, **kw))
    else:
        async def run():
            async with _async_client(files) as client:
                results = {}
                loop = asyncio.get_running_loop()

                def get(path, **kw):
                    return asyncio.run_coroutine_threadsafe(client.get(probe.url + path, **kw), loop).result(30)
                results.update(await loop.run_in_executor(None, exchanges, get))
                return results
        out = asyncio.run(run())
    # GOAWAY before: the first connection and the one the retry opened.
    assert out == {"goaway_before": (200, 2), "goaway_during": (200, True), "after_goaway": (200, 1),
                   "reset": "the server reset the stream (INTERNAL_ERROR)", "refuse": 200, "timeout": True,
                   "after_timeout": 200}


def test_failures_are_httpx_errors(files, probe, tmp_path):
    untrusted = velk.http.Transport("chromium")
    with httpx.Client(transport=untrusted) as client, pytest.raises(httpx.ConnectError, match="certificate"):
        client.get(probe.url + "/")
    with pytest.raises(httpx.ConnectError):
        with _client(files) as client:
            client.get("https://127.0.0.1:1/")
    with pytest.raises(ValueError, match="navigation, subresource, fetch"):
        velk.http.Transport("chromium", kind="document")
    with _client(files) as client, pytest.raises(ValueError, match="navigation"):
        client.get(probe.url + "/", extensions={"velk_kind": "image"})
    with pytest.raises(ValueError, match="has no HTTP/2 profile.*chromium"):
        velk.http.Transport("curl")
    with pytest.raises(TypeError, match="velk.SSLContext"):
        velk.http.Transport("chromium", verify=ssl.create_default_context())
    with _client(files) as client, pytest.raises(httpx.UnsupportedProtocol):
        client.get("ftp://localhost/")
    with _client(files) as client:
        with pytest.raises(httpx.LocalProtocolError, match="HTTP/2"):
            client.get(probe.url + "/", headers={"x-bad": "a\nb"})
        assert client.get(probe.url + "/").status_code == 200  # the connection goes on


def test_lifetimes_and_raising_bodies_sync(files, hypercorn):
    """A body read after its client closed fails cleanly; a request body
    that raises SystemExit passes it on and leaves the connection usable;
    threads racing close() end, with httpx's or velk's errors only."""
    url = hypercorn.url
    client = _client(files)
    response = client.send(client.build_request("GET", f"{url}/download?size={32 << 20}"), stream=True)
    client.close()
    with pytest.raises(httpx.RemoteProtocolError, match="closed"):
        for _ in response.iter_raw():
            pass

    def body():
        yield b"x" * 1000
        raise SystemExit(3)
    with _client(files) as client:
        with pytest.raises(SystemExit):
            client.post(url + "/upload", content=body())
        assert client.get(url + "/client").status_code == 200

    client, unexpected = _client(files), []

    def work():
        for _ in range(20):
            try:
                client.get(url + "/client")
            except httpx.TransportError:
                pass
            except RuntimeError as e:  # httpx's own, once the client is closed
                if "client has been closed" not in str(e):
                    unexpected.append(e)
            except Exception as e:  # reported below
                unexpected.append(e)
    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    client.close()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads) and not unexpected


def test_lifetimes_raising_bodies_and_cancellation_async(files, hypercorn):
    url = hypercorn.url

    async def run():
        client = _async_client(files)
        response = await client.send(client.build_request("GET", f"{url}/download?size={32 << 20}"), stream=True)
        await client.aclose()
        with pytest.raises(httpx.RemoteProtocolError, match="closed"):
            async for _ in response.aiter_raw():
                pass

        async def body():
            yield b"x"
            raise KeyboardInterrupt
        async with _async_client(files) as client:
            with pytest.raises(KeyboardInterrupt):
                await client.post(url + "/upload", content=body())
            assert (await client.get(url + "/client")).status_code == 200
            download = asyncio.ensure_future(client.get(f"{url}/download?size={64 << 20}"))
            await asyncio.sleep(0.05)
            download.cancel()
            with pytest.raises(asyncio.CancelledError):
                await download
            assert (await client.get(url + "/client")).status_code == 200
    asyncio.run(run())


def _chromium_tls(files):
    context = velk.SSLContext(ssl.PROTOCOL_TLS_CLIENT, fingerprint="chromium")
    context.load_verify_locations(files / "ca.pem")
    return context


def _address(server):
    return "localhost", int(server.url.rsplit(":", 1)[1])


@pytest.mark.parametrize("server", ["probe", "probe_http11"])
def test_asyncio_origin_connections_drive_their_socket_themselves(files, server, request):
    """On asyncio's loop a connection to an origin (h2 or HTTP/1.1) is the
    native transport, which reads and writes its socket itself."""
    from velk import _aio_native
    peer = request.getfixturevalue(server)

    async def run():
        transport = velk.http.AsyncTransport("chromium", verify=_chromium_tls(files))
        async with httpx.AsyncClient(transport=transport) as client:
            response = await client.get(peer.url + "/small")
            [origin] = transport._origins.values()
            [connection] = origin.connections
            below = connection._transport if hasattr(connection, "_transport") else connection._writer.transport
            return response.status_code, response.http_version, type(below)
    status, version, below = asyncio.run(run())
    assert status == 200
    assert version == ("HTTP/2" if server == "probe" else "HTTP/1.1")
    assert below is _aio_native.NativeTlsTransport


@pytest.mark.parametrize("through", ["direct", "https proxy"])
def test_asyncio_tls_streams_are_freed_without_the_collector(files, probe, through):
    """The asyncio transport's TLS streams (and TLS inside TLS through an
    https proxy) are freed by reference counts alone once closed: no cycle
    of the TLS layer or of velk's TLS objects waits for the collector."""
    from proxy_peers import ConnectProxy
    from velk import _aio_tls
    from velk.http import _proxy
    context = _chromium_tls(files)
    proxy = None
    if through == "https proxy":
        proxy_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        proxy_tls.load_cert_chain(files / "chain.pem")
        proxy = ConnectProxy(tls=proxy_tls)

    async def one():
        host, port = _address(probe)
        if proxy is None:
            reader, writer = await _aio_tls.open_connection(host, port, context, host)
        else:
            reader, writer = await _proxy.open_tunnel_async(f"https://localhost:{proxy.port}", host, port, 10,
                                                            ssl_context=context)
            reader, writer = await _aio_tls.start_tls(reader, writer, context, host)
        writer.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
        header = await reader.readexactly(9)  # the server's SETTINGS
        assert header[3] == 4
        writer.close()
        await writer.wait_closed()

    async def run():
        for _ in range(5):
            await one()
    gc.collect()
    gc.disable()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        asyncio.run(run())
        gc.collect()
        ours = [type(o).__qualname__ for o in gc.garbage if type(o).__module__.startswith("velk")]
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()
        if proxy is not None:
            proxy.close()
    assert ours == []


def _record_count(data):
    count = 0
    while data:
        assert len(data) >= 5
        data = data[5 + int.from_bytes(data[3:5], "big"):]
        count += 1
    return count


def test_asyncio_tls_sends_the_finished_when_the_handshake_ends(files, probe):
    """The client's Finished goes as the handshake ends, before the app
    writes anything (the server takes it while the first request is made);
    the first write carries the app's data alone."""
    from velk import _aio_tls
    context = _chromium_tls(files)
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])

    async def run():
        host, port = _address(probe)
        reader, writer = await _aio_tls.open_connection(host, port, context, host)
        below = writer.transport._protocol.transport
        writes = []
        write = below.write
        below.write = lambda data: (writes.append(bytes(data)), write(data))[1]
        await asyncio.sleep(0.1)
        assert writes == []  # nothing was left to send
        writer.write(preface)
        header = await asyncio.wait_for(reader.readexactly(9), 10)  # the server's SETTINGS
        assert header[3] == 4
        writer.close()
        return writes
    writes = asyncio.run(run())
    assert _record_count(writes[0]) == 1


@pytest.mark.parametrize("mode", ["sync", "asyncio"])
def test_a_closed_client_frees_its_connections_without_the_collector(files, probe, mode):
    """httpx's response and its stream refer to each other, so they wait
    for the collector; the connection behind a closed body (socket, TLS,
    HTTP/2 session) must not wait with them."""
    from velk.http import _native
    sessions = weakref.WeakSet()
    made = _native.NativeSession.__init__

    def tracked(self, *args, **kwargs):
        made(self, *args, **kwargs)
        sessions.add(self)
    gc.collect()
    gc.disable()
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(_native.NativeSession, "__init__", tracked)
            for _ in range(3):
                if mode == "sync":
                    with _client(files, "chromium") as client:
                        assert client.get(probe.url + "/client").status_code == 200
                else:
                    async def run():
                        async with _async_client(files, "chromium") as client:
                            assert (await client.get(probe.url + "/client")).status_code == 200
                    asyncio.run(run())
        assert len(sessions) == 0
    finally:
        gc.enable()


@pytest.mark.parametrize("mode", ["sync", "asyncio"])
def test_a_response_read_whole_leaves_nothing_to_the_collector(files, probe, mode):
    """Once a body is read whole and closed, the response lets go of the
    stream httpx.Client bound to it (which refers back to it): the
    response, request, body and stream are freed by their counts, and the
    collector is not set off by fresh connections (the in-process server
    and asyncio's transports leave cycles of their own)."""
    gc.collect()
    gc.disable()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        for _ in range(3):
            if mode == "sync":
                with _client(files, "chromium") as client:
                    response = client.get(probe.url + "/client")
            else:
                async def run():
                    async with _async_client(files, "chromium") as client:
                        return await client.get(probe.url + "/client")
                response = asyncio.run(run())
            assert response.status_code == 200 and response.content and response.is_closed
            del response
        gc.collect()
        left = [type(o) for o in gc.garbage]
        # (The h2 package's connection, on the python session, refers to itself.)
        ours = [t for t in left if t.__module__.split(".")[0] in ("velk", "httpx", "threading")
                and t.__module__ != "velk.http._session"]
        assert ours == []
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()


def test_asyncio_tls_stream_reports_a_refused_write_through_its_reader(files, probe):
    """A write the TLS object refuses (here: HTTP/1.1 bytes on a connection
    that chose h2) fails the connection, as asyncio's own TLS does: the
    reader raises the reason, the writer's caller is not interrupted."""
    from velk import _aio_tls
    context = _chromium_tls(files)

    async def run():
        host, port = _address(probe)
        reader, writer = await _aio_tls.open_connection(host, port, context, host)
        assert writer.get_extra_info("ssl_object").selected_alpn_protocol() == "h2"
        writer.write(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert writer.is_closing()
        with pytest.raises(ssl.SSLError, match="set_alpn_protocols"):
            await reader.read(100)
        with pytest.raises(ssl.SSLError):  # asyncio's streams give the reason here too
            await writer.wait_closed()
    asyncio.run(run())


class _Above(asyncio.Protocol):
    """A protocol above the TLS layer that raises from data_received, or
    calls back into the layer there (writes, closes twice)."""
    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.lost = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        if isinstance(self.behaviour, BaseException):
            raise self.behaviour
        self.transport.write(self.PREFACE)
        self.transport.close()
        self.transport.close()

    def connection_lost(self, exc):
        if not self.lost.done():
            self.lost.set_result(exc)


@pytest.mark.parametrize("behaviour, told", [
    (ValueError("raised above"), ValueError), ("calls back in", type(None)), (SystemExit(3), SystemExit)])
def test_asyncio_tls_layer_survives_the_protocol_above(files, probe, behaviour, told):
    """What the protocol above raises ends its connection and is what it is
    told at connection_lost (SystemExit leaves the loop, as in asyncio);
    calling back into the layer from inside its read is safe."""
    from velk import _aio_tls

    async def run():
        _, writer = await asyncio.open_connection(*_address(probe))
        above = _Above(behaviour)
        transport = await _aio_tls.upgrade(writer.transport, above, _chromium_tls(files), "localhost")
        above.connection_made(transport)
        transport.write(_Above.PREFACE)
        return await asyncio.wait_for(above.lost, 10)
    if told is SystemExit:
        with pytest.raises(SystemExit):
            asyncio.run(run())
    else:
        assert isinstance(asyncio.run(run()), told)
