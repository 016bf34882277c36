"""HTTP/2 fingerprints: the reader of a client's first flight, held against
flights written by the h2 package, and the browsers' captured profiles in
the presets."""
import h2.config
import h2.connection
import h2.settings
import pytest

import velk
from velk._h2fingerprint import PREFACE, akamai, profile

REQUEST = [(":method", "GET"), (":authority", "example.test"), (":scheme", "https"), (":path", "/"),
           ("user-agent", "test"), ("accept", "*/*")]


def client_flight(settings, window=0, priority=None, stream=1, order=REQUEST):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.local_settings = h2.settings.Settings(client=True, initial_values=dict(settings))
    conn.initiate_connection()
    if window:
        conn.increment_flow_control_window(window)
    if stream != 1:
        conn.highest_outbound_stream_id = stream - 2
    kwargs = {}
    if priority:
        kwargs = {"priority_weight": priority[0], "priority_depends_on": priority[1],
                  "priority_exclusive": priority[2]}
    conn.send_headers(stream, order, end_stream=True, **kwargs)
    return conn.data_to_send()


def test_reads_settings_windows_priority_and_pseudo_header_order():
    flight = client_flight({1: 65536, 4: 131072, 5: 16384}, window=1000, priority=(42, 0, False), stream=3,
                           order=[REQUEST[0], REQUEST[3], REQUEST[1], REQUEST[2], *REQUEST[4:]])
    assert flight.startswith(PREFACE)
    found = profile(flight)
    assert dict(map(tuple, found["settings"])).items() >= {1: 65536, 4: 131072, 5: 16384}.items()
    assert found["connection_window_update"] == 1000 and found["first_stream_id"] == 3
    assert found["headers_priority"] == {"exclusive": 0, "depends_on": 0, "weight": 42}
    assert found["header_order"] == [":method", ":path", ":authority", ":scheme", "user-agent", "accept"]
    settings = ";".join(f"{k}:{v}" for k, v in found["settings"])
    assert akamai(flight) == found["akamai"] == f"{settings}|1000|0|m,p,a,s"


def test_incomplete_or_foreign_flights():
    flight = client_flight({1: 4096})
    assert akamai(flight[:-3]) is None and profile(flight[:-3]) is None
    assert akamai(b"GET / HTTP/1.1\r\n\r\n") is None
    no_window = akamai(flight)
    assert no_window.split("|")[1:] == ["00", "0", "m,a,s,p"]


@pytest.mark.parametrize("browser,measured", [
    ("chromium", "1:65536;2:0;4:6291456;6:262144|15663105|0|m,a,s,p"),
    ("firefox", "1:65536;2:0;4:131072;5:16384|12517377|0|m,p,a,s"),
])
def test_browser_profiles_in_the_presets(browser, measured):
    http2 = velk.presets.info(browser)["http2"]
    assert http2["akamai"] == measured
    settings = ";".join(f"{k}:{v}" for k, v in http2["settings"])
    pseudo = ",".join(name[1] for name in http2["pseudo_header_order"])
    assert f"{settings}|{http2['connection_window_update']}|0|{pseudo}" == measured
    captured = http2["captured"]
    assert set(captured) == {"navigation", "subresource", "fetch", "fetch_post", "navigation_with_cookies"}
    for request in captured.values():
        assert [name for name, _ in request["headers"] if name.startswith(":")] == http2["pseudo_header_order"]
        assert "Headless" not in dict(request["headers"])["user-agent"]
        # Both browsers split cookies into fields of their own.
        cookies = [value for name, value in request["headers"] if name == "cookie"]
        assert cookies in ([], ["velk_a=1", "velk_b=2"])
    # Each template is its capture: the browser's values, with the places of
    # what only requests that carry them have.
    for kind, template in http2["requests"].items():
        with_values = [[name, value] for name, value in template["headers"] if value is not None]
        regular = [pair for pair in captured[kind]["headers"]
                   if not pair[0].startswith(":") and pair[0] not in ("cookie", "referer")]
        assert with_values == regular, kind
        assert template["priority"] == captured[kind]["priority"]
