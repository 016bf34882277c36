"""JA4H held against ja4plus's implementation on the requests the real
browsers sent (HTTP/2, cookies in fields of their own) and on HTTP/1.1
header lists with the odd cases."""
import pytest

import velk

ja4h_module = pytest.importorskip("ja4plus.fingerprinters.ja4h")

HTTP11 = [
    ("GET", "1.1", [("Host", "a.test"), ("User-Agent", "x"), ("Accept-Language", "de;q=0.8")]),
    ("POST", "1.1", [("Host", "a.test"), ("Cookie", "b=2; a=1; flag; a=0"), ("Referer", "https://r/"),
                     ("Content-Type", "text/plain")]),
    ("PUT", "1.0", [("Host", "a.test"), ("accept-language", "en-GB,en;q=0.5"), ("cookie", "")]),
    ("OPTIONS", "1.1", [(f"X-{i}", "v") for i in range(120)]),
    ("GET", "1.1", []),
]


def _browser_requests():
    for preset in ("chromium", "firefox"):
        for kind, request in velk.presets.info(preset)["http2"]["captured"].items():
            headers = [tuple(pair) for pair in request["headers"]]
            yield pytest.param(dict(headers)[":method"], "2", headers, id=f"{preset}-{kind}")
    for i, (method, version, headers) in enumerate(HTTP11):
        yield pytest.param(method, version, headers, id=f"http11-{i}")


def _reference_info(method, version, headers):
    pairs = []
    for name, value in headers:
        if name.lower() == "cookie":
            for crumb in value.split(";"):
                if "=" in crumb:
                    key, _, val = crumb.partition("=")
                    pairs.append((key.strip(), val.strip()))
    language = next((value for name, value in headers if name.lower() == "accept-language"), "")
    return {"method": method, "version": f"HTTP/{version}", "headers": [name for name, _ in headers],
            "cookie_fields": [k for k, _ in pairs], "cookie_values": [v for _, v in pairs], "language": language}


@pytest.mark.parametrize("method,version,headers", list(_browser_requests()))
def test_ja4h_matches_an_independent_implementation(method, version, headers):
    info = _reference_info(method, version, headers)
    assert velk.ja4h(method, version, headers) == ja4h_module._generate_ja4h_from_info(info)
    assert velk.ja4h_r(method, version, headers) == ja4h_module._generate_ja4h_raw_sorted_from_info(info)


def test_ja4h_of_a_browser_request():
    headers = [tuple(pair) for pair in velk.presets.info("chromium")["http2"]["captured"]["subresource"]["headers"]]
    found = velk.ja4h("GET", "2", headers)
    # GET, HTTP/2, cookie, referer, 11 other headers, en-US; cookies sorted.
    assert found.startswith("ge20cr11enus_")
    assert velk.ja4h_r("GET", "2", headers).endswith("_velk_a,velk_b_velk_a=1,velk_b=2")
