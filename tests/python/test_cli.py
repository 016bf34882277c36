"""The velk command end to end, and the published JA4 against ja4plus, an
independent implementation, on the pcap fixtures (scripts/make_pcap_fixtures.py)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import velk
from https_server import openssl_server
from test_presets import same_but_padding
from tls_helpers import without_preload

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
PCAPS = ["hellos.pcap", "split.pcap", "reordered.pcap", "ipv6.pcap"]
pytestmark = pytest.mark.timeout(120)


def velk_cli(*args, check=True):
    out = subprocess.run([sys.executable, "-m", "velk", *args], capture_output=True, text=True, timeout=60)
    if check:
        assert out.returncode == 0, out.stderr
    return out


def json_rows(*args):
    return [json.loads(line) for line in velk_cli(*args).stdout.splitlines()]


def fixture(name):
    return os.path.join(FIXTURES, name)


def alpn_is_alphanumeric(ja4):
    return ja4[8:10].isalnum() and ja4[8:10].isascii()


@pytest.mark.skipif(shutil.which("ja4plus") is None and not os.path.exists(
    os.path.join(os.path.dirname(sys.executable), "ja4plus")), reason="ja4plus not installed")
@pytest.mark.parametrize("pcap,reference", [("hellos.pcap", "hellos.pcap"), ("split.pcap", "split.pcap"),
                                            ("reordered.pcap", "split.pcap"), ("ipv6.pcap", "ipv6.pcap")])
def test_published_ja4_matches_an_independent_implementation(pcap, reference):
    """ja4plus reads in-order streams only, so the reordered capture is held
    against its reading of the same hello in order. For an ALPN value with a
    non-alphanumeric first or last character the published definition
    prints hex digits, which ja4plus does not: there the ALPN characters
    differ and everything else must agree."""
    tool = shutil.which("ja4plus") or os.path.join(os.path.dirname(sys.executable), "ja4plus")
    out = subprocess.run([tool, "--format", "json", "--types", "ja4", "analyze", fixture(reference)],
                         capture_output=True, text=True, timeout=120)
    theirs = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    ours = json_rows("inspect", "--json", fixture(pcap))
    assert len(ours) == len(theirs) > 0
    hex_alpn = 0
    for mine, other in zip(ours, theirs):
        if alpn_is_alphanumeric(other["fingerprint"]):
            assert (mine["ja4"], mine["ja4_r"]) == (other["fingerprint"], other["raw"])
        else:
            hex_alpn += 1
            assert mine["ja4"][:8] + mine["ja4"][10:] == other["fingerprint"][:8] + other["fingerprint"][10:]
            assert mine["ja4_r"][:8] + mine["ja4_r"][10:] == other["raw"][:8] + other["raw"][10:]
        assert mine["src"].rsplit(":", 1)[1] == str(other["src_port"])
    assert hex_alpn == (1 if pcap == "hellos.pcap" else 0)


def test_published_ja4_covers_the_odd_cases():
    rows = json_rows("inspect", "--json", fixture("hellos.pcap"))
    prefixes = {row["ja4"].split("_")[0] for row in rows}
    assert any(p[3] == "i" for p in prefixes)  # no SNI
    assert any(p.endswith("00") for p in prefixes)  # no ALPN
    assert any(p.endswith("42") for p in prefixes)  # ALPN "@h2": hex digits
    no_sigalgs = [row for row in rows if row["ja4"].startswith("t12")]
    assert len(no_sigalgs) == 1 and no_sigalgs[0]["ja4_r"].count("_") == 2
    assert no_sigalgs[0]["ja4"] != no_sigalgs[0]["ja4_record"]  # the record's rule set differs here
    chromium = velk.presets.info("chromium")
    raw = bytes.fromhex(chromium["capture"]["bytes"])
    assert velk.ja4(raw) == chromium["capture"]["ja4"] == velk.Fingerprint.from_capture(raw).ja4_string()


def test_inspect_reassembles_split_reordered_and_ipv6_streams():
    split, reordered = json_rows("inspect", "--json", fixture("split.pcap"), fixture("reordered.pcap"))
    assert split["ja4"] == reordered["ja4"] == velk.presets.info("chromium")["capture"]["ja4"]
    assert split["preset"] == velk.presets.info("chromium")["name"] and split["sni"] == "example.test"
    assert split["time"].startswith("20") and split["dst"].startswith("127.0.0.1:")
    ipv6 = json_rows("inspect", "--json", fixture("ipv6.pcap"))
    assert [row["src"].startswith("[::1]:") for row in ipv6] == [True, True]
    assert ipv6[0]["sni"] is None and ipv6[1]["sni"] == "example.test"


def test_inspect_raw_files_and_fields():
    rows = json_rows("inspect", "--json", "--fields", fixture("clienthello-curl.bin"))
    row = rows[0]
    assert set(row) == {"file", "time", "src", "dst", "sni", "alpn", "ja3", "ja3_hash", "ja4", "ja4_r",
                        "ja3_record", "ja4_record", "preset", "fields"}
    assert row["fields"]["cipher_suites"][0] == "TLS_AES_256_GCM_SHA384"
    assert "supported_versions" in row["fields"]["extensions_order"]
    table = velk_cli("inspect", fixture("clienthello-curl.bin")).stdout
    assert row["ja4"] in table and "curl-" in table


@pytest.mark.parametrize("content,message", [(None, "No such file or directory"),
                                             (b"GET / HTTP/1.1\r\n", "not a TLS handshake record"),
                                             (b"\xd4\xc3\xb2\xa1\x02\x00", "unreadable capture")])
def test_inspect_unreadable_input(tmp_path, content, message):
    path = tmp_path / "input"
    if content is not None:
        path.write_bytes(content)
    out = velk_cli("inspect", str(path), check=False)
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.startswith("velk: ") and message in out.stderr and out.stderr.count("\n") == 1


@pytest.fixture
def served():
    proc = subprocess.Popen([sys.executable, "-m", "velk", "serve", "--port", "0", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    assert line.startswith("velk: serving on https://127.0.0.1:"), line
    yield int(line.rsplit(":", 1)[1].strip("/\n")), proc
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=10)
    assert "Traceback" not in err, err  # e.g. velk probe closing its h2 connection without a request


def test_serve_answers_curl_python_and_a_preset_client(served, files):
    port, proc = served
    out = subprocess.run(["curl", "-sk", "--http1.1", f"https://localhost:{port}/"], env=without_preload(),
                         capture_output=True, text=True, timeout=30)
    curl = json.loads(out.stdout)
    assert curl["sni"] == "localhost" and curl["version"] == "TLSv1.3" and curl["ja4"].startswith("t13d")
    assert curl["ja4_record"] == curl["ja4"] and "record" in curl
    import http.client
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    conn.request("GET", "/")
    python = json.loads(conn.getresponse().read())
    assert python["sni"] is None and python["ja4"].startswith("t13i")  # no SNI to an IP address
    shaped = velk.SSLContext(fingerprint="chromium")
    shaped.check_hostname, shaped.verify_mode = False, ssl.CERT_NONE
    shaped.set_alpn_protocols(["http/1.1"])
    conn = http.client.HTTPSConnection("localhost", port, context=shaped)
    with pytest.warns(RuntimeWarning, match="caller speaks only"):
        conn.request("GET", "/")
    seen = json.loads(conn.getresponse().read())
    assert seen["record"]["alps"] == ["h2"] and seen["ja4"].split("_")[1] == \
        velk.presets.info("chromium")["capture"]["ja4"].split("_")[1]
    logged = []
    while len(logged) < 3:  # a hello line per client, then its outcome
        row = json.loads(proc.stdout.readline())
        logged += [row] if row["event"] == "hello" else []
    assert [row["ja4"] for row in logged] == [curl["ja4"], python["ja4"], seen["ja4"]]


# httpx's HTTP/2 start, as measured from it against a local server
HTTPX_HTTP2 = "1:4096;2:0;4:65535;5:16384;3:100;6:65536|16777216|0|m,a,s,p"


def test_serve_reports_the_http2_fingerprint(served):
    import hashlib
    import ssl

    import httpx
    port, _ = served
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    with httpx.Client(verify=ctx, http2=True) as client:
        response = client.get(f"https://localhost:{port}/")
    assert response.http_version == "HTTP/2"
    seen = response.json()
    assert seen["alpn_selected"] == "h2" and seen["http2"]["akamai"] == HTTPX_HTTP2
    assert seen["http2"]["akamai_hash"] == hashlib.md5(HTTPX_HTTP2.encode()).hexdigest()
    # httpcore sends Host as :authority and leaves Connection out over HTTP/2.
    sent = [(k.decode().lower(), v.decode()) for k, v in response.request.headers.raw
            if k.lower() not in (b"host", b"connection")]
    assert seen["http2"]["ja4h"] == velk.ja4h("GET", "2", sent)
    with httpx.Client(verify=ctx, http2=False) as client:
        assert "http2" not in client.get(f"https://localhost:{port}/").json()


@pytest.mark.parametrize("preset", ["chromium", "firefox"])
def test_serve_sees_a_velk_http_client_as_the_browser(served, preset):
    """What serve reports of velk.http's first request is what it would
    report of the real browser's: its Akamai string and its JA4H."""
    import httpx

    import velk.http
    port, _ = served
    with httpx.Client(transport=velk.http.Transport(preset, verify=False)) as client:
        seen = client.get(f"https://localhost:{port}/").json()
    http2 = velk.presets.info(preset)["http2"]
    browser = [tuple(pair) for pair in http2["captured"]["navigation"]["headers"]]
    assert seen["http2"]["akamai"] == http2["akamai"]
    assert seen["http2"]["ja4h"] == velk.ja4h("GET", "2", browser)


def test_probe_against_velk_serve_and_openssl(served, files):
    port, _ = served
    row = json_rows("probe", f"https://localhost:{port}/", "--preset", "firefox", "--insecure", "--json")[0]
    assert row["version"] == "TLSv1.3" and row["alpn"] == "h2"
    assert "localhost" in row["certificate"]["names"]
    assert same_but_padding(row["sent"]["ja4"], velk.presets.info("firefox")["velk_ja4"])
    # The published JA3 (the hello's own point formats), beside the record's.
    capture = velk.presets.info("firefox")["capture"]
    assert row["sent"]["ja3_hash"] == capture["ja3_hash"]
    assert row["sent"]["ja3_record"].startswith("771,4865-4867-4866-")
    server, openssl_port = openssl_server(files, "-www")
    try:
        row = json_rows("probe", f"https://localhost:{openssl_port}/", "--insecure", "--json")[0]
        assert row["certificate"]["subject"].endswith("commonName=localhost")
        assert row["certificate"]["issuer"].endswith("commonName=velk test CA")
        assert row["sent"]["ja4"].startswith("t13d")
        out = velk_cli("probe", f"https://localhost:{openssl_port}/", check=False)
        assert out.returncode == 1 and "CERTIFICATE_VERIFY_FAILED" in out.stderr
    finally:
        server.kill()
        server.wait()


def test_version():
    import _velk
    out = velk_cli("--version").stdout
    assert out == f"velk {velk.__version__} (BoringSSL {_velk.BORINGSSL_VERSION}, JA4 {_velk.JA4_SPEC_VERSION})\n"


def test_presets_listed_with_their_provenance():
    rows = json_rows("presets", "--json")
    assert [row["name"] for row in rows] == velk.presets.names()
    for row in rows:
        data = velk.presets.info(row["name"])
        for key in ("client", "version", "platform", "captured", "left_out", "velk_ja4"):
            assert row[key] == data[key]
        assert row["ja4"] == data["capture"]["ja4"] and row["http2"] == ("http2" in data)
    table = velk_cli("presets").stdout
    for name in velk.presets.names():
        data = velk.presets.info(name)
        assert f"{name}  {data['client']} {data['version']}  {data['platform']}  captured {data['captured']}" in table
    assert "chrome -> chromium" in table and "firefox-esr -> firefox" in table


@pytest.mark.parametrize("alias,preset", [("chrome", "chromium"), ("firefox-esr", "firefox"),
                                          ("chrome-156", "chromium-156"), ("firefox-esr-153", "firefox-153")])
def test_preset_aliases(alias, preset):
    assert velk.presets.info(alias) == velk.presets.info(preset)
    assert velk.presets.get(alias).to_dict() == velk.presets.get(preset).to_dict()
    assert velk.SSLContext(fingerprint=alias).fingerprint.to_dict() == velk.presets.get(preset).to_dict()


def test_unknown_preset_names_the_aliases():
    with pytest.raises(KeyError, match="aliases: chrome, firefox-esr"):
        velk.presets.info("chrome-1")
    out = velk_cli("probe", "https://127.0.0.1:1/", "--preset", "netscape", check=False)
    assert out.returncode == 1 and "no preset named 'netscape'" in out.stderr


def test_help_says_what_each_subcommand_does():
    top = velk_cli("--help").stdout
    assert all(name in top for name in ("inspect", "serve", "probe", "presets", "--version"))
    serve = " ".join(velk_cli("serve", "--help").stdout.split())
    assert "HTTP/2" in serve and "HTTP/1.1" in serve and "one line per client" in serve
    # --fields without --json either shows the named record or says it cannot.
    plain = velk_cli("inspect", fixture("clienthello-curl.bin"))
    fields = velk_cli("inspect", "--fields", fixture("clienthello-curl.bin"), check=False)
    assert (fields.returncode == 0 and fields.stdout != plain.stdout) or \
        (fields.returncode == 2 and "--fields" in fields.stderr and fields.stdout == "")
