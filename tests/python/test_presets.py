"""Presets captured from real clients, shaping a record to what velk can
send, and records as data."""
import json
import ssl
import warnings

import pytest

import velk
from tls_helpers import ssl_objects_handshake

LIST_FIELDS = ("cipher_suites", "supported_groups", "key_shares", "signature_algorithms")
PADDING = 21


def observe(files, fingerprint):
    """The record a velk server observes from a velk client using |fingerprint|."""
    client = velk.SSLContext()
    client.load_verify_locations(files / "ca.pem")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        client.fingerprint = fingerprint
    server = velk.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(files / "chain.pem")
    server.set_alpn_protocols(["h2", "http/1.1"])
    _, s = ssl_objects_handshake(client, server)
    return velk.client_fingerprint(s)


def same_but_padding(ja4, other):
    """Equal JA4s, or ones that differ only as the padding extension does:
    BoringSSL pads a ClientHello of 256 to 511 bytes, and a GREASE ECH
    payload of random length can move a hello across that line."""
    if ja4 == other:
        return True
    count, other_count = int(ja4[6:8]), int(other[6:8])
    return abs(count - other_count) == 1 and ja4[:6] + ja4[8:22] == other[:6] + other[8:22]


def expected_from(capture, differences):
    """What velk should send for |capture|, derived from the capture and the
    differences alone (not from the shaped record)."""
    out = {field: list(capture[field]) for field in LIST_FIELDS}
    for d in differences:
        if d.field in LIST_FIELDS and d.change == "left out":
            out[d.field] = [v for v in out[d.field] if v != d.value]
    if any(d.field == "cipher_suites" and d.change in ("added", "reordered") for d in differences):
        out["cipher_suites"] = [0x1301, 0x1302, 0x1303] + [c for c in out["cipher_suites"] if c >> 8 != 0x13]
    extensions = set(capture["extensions_order"])
    for d in differences:
        if d.field == "extensions_order" and d.change == "left out":
            extensions.discard(d.value)
        elif d.field == "extensions_order" and d.change == "added":
            extensions.add(d.value)
    out["extensions"] = extensions - {PADDING}
    return out


@pytest.mark.parametrize("name", velk.presets.names())
def test_preset_is_observed_as_captured_minus_what_is_left_out(files, name):
    info = velk.presets.info(name)
    capture = velk.presets.captured(name)
    assert capture.ja4_string() == info["capture"]["ja4"] and capture.ja3_string() == info["capture"]["ja3"]
    assert velk.Fingerprint.from_capture(bytes.fromhex(info["capture"]["bytes"])).to_dict() == capture.to_dict()
    shaped, differences = velk.shape(capture, velk.presets.exact(name))
    assert [str(d) for d in differences] == info["differences"]
    assert [str(d) for d in differences if d.change == "left out"] == info["left_out"]
    seen = observe(files, name).to_dict()
    want = expected_from(capture.to_dict(), differences)
    for field in LIST_FIELDS:
        assert seen[field] == want[field], field
    assert set(seen["extensions_order"]) - {PADDING} == want["extensions"]
    for field in ("alpn", "alps", "alps_use_new_codepoint", "compress_certificate", "grease"):
        assert seen[field] == capture.to_dict()[field], field
    assert same_but_padding(observe(files, name).ja4_string(), info["velk_ja4"])


def test_chromium_preset_keeps_alps_trust_anchors_and_ml_dsa(files):
    capture = velk.presets.captured("chromium")
    assert capture.to_dict()["alps"] == ["h2"] and capture.to_dict()["alps_use_new_codepoint"]
    seen = observe(files, "chromium")
    assert seen.to_dict()["alps"] == ["h2"]
    assert capture.ja4_string()[4:6] == "15" and capture.ja4_string()[6:8] == "17"
    assert seen.ja4_string() == capture.ja4_string()
    assert seen.to_dict()["signature_algorithms"][:3] == [0x0904, 0x0905, 0x0906]


def test_preset_names_and_lookup():
    names = velk.presets.names()
    assert {"chromium", "firefox", "curl", "python", "openssl"} <= {n.rsplit("-", 1)[0] for n in names}
    chromium = [n for n in names if n.startswith("chromium-")]
    assert velk.presets.info("chromium")["name"] == chromium[-1]
    assert velk.presets.get("chromium").to_dict() == velk.presets.get(chromium[-1]).to_dict()
    with pytest.raises(KeyError, match="no preset named 'lynx'"):
        velk.presets.get("lynx")
    ctx = velk.SSLContext(fingerprint="firefox")
    assert ctx.fingerprint.to_dict() == velk.presets.get("firefox").to_dict()
    ctx.fingerprint = "chromium"
    assert ctx.fingerprint.to_dict()["alps"] == ["h2"]


def test_shape_leaves_a_sendable_record_alone():
    fp = velk.Fingerprint(cipher_suites=[0x1301, 0x1302, 0x1303, 0xC02B], supported_groups=[29, 23],
                          key_shares=[29], signature_algorithms=[0x0403, 0x0804], alpn=["h2"],
                          compress_certificate=["brotli"], ech=True)
    shaped, differences = velk.shape(fp)
    assert differences == [] and shaped.to_dict() == fp.to_dict()


def test_shape_names_what_it_leaves_out_and_the_context_warns_once(files):
    fp = velk.Fingerprint(supported_groups=[30, 29, 256], key_shares=[30, 29], signature_algorithms=[0x0808, 0x0403],
                          cipher_suites=[0x1302, 0x1301, 0x1303, 0x009E], record_size_limit=16385)
    shaped, differences = velk.shape(fp)
    d = shaped.to_dict()
    assert (d["supported_groups"], d["key_shares"], d["signature_algorithms"]) == ([29], [29], [0x0403])
    assert d["cipher_suites"] == [0x1301, 0x1302, 0x1303] and d["record_size_limit"] is None
    assert [str(x) for x in differences] == [
        "cipher suite reordered: BoringSSL offers the TLS 1.3 suites in its own order",
        "cipher suite 0x009e left out: BoringSSL does not offer this cipher suite",
        "group 0x001e left out: BoringSSL has no X448",
        "group 0x0100 left out: finite-field groups: advertised only in the exact form (presets)",
        "key share 0x001e left out: BoringSSL does not offer this key share",
        "signature scheme 0x0808 left out: BoringSSL has no Ed448",
        "record_size_limit 0x4001 left out: sent only in the exact form (presets)",
    ]
    ctx = velk.SSLContext()
    with pytest.warns(RuntimeWarning, match="group 0x001e left out") as caught:
        ctx.fingerprint = fp
        ctx.fingerprint = fp
    assert len(caught) == 1
    assert observe(files, fp).to_dict()["supported_groups"] == [29]  # the connection works


RECORDS = [
    velk.Fingerprint(),
    velk.Fingerprint(alpn=["h2"], alps=["h2"], alps_use_new_codepoint=False, grease=False, ech=True, padding=3,
                     record_size_limit=16385, compress_certificate=["zstd", "zlib"], extensions_order=[0, 65534]),
    velk.Fingerprint(ech=bytes.fromhex("0045fe0d0041"), supported_groups=[4588, 29], key_shares=[4588]),
]


@pytest.mark.parametrize("fp", RECORDS + [velk.presets.captured(n) for n in velk.presets.names()],
                         ids=lambda fp: fp.ja4_string())
def test_records_round_trip_as_dicts_and_json(fp):
    assert velk.fingerprint_from_dict(fp.to_dict()).to_dict() == fp.to_dict()
    text = velk.fingerprint_to_json(fp)
    json.loads(text)
    assert velk.fingerprint_from_json(text).to_dict() == fp.to_dict()


@pytest.mark.parametrize("change,error", [
    (lambda d: d.pop("alpn"), "missing \\['alpn'\\]"),
    (lambda d: d.update(colour="blue"), "unknown \\['colour'\\]"),
    (lambda d: d.update(permute_extensions=False), "permute_extensions is true"),
    (lambda d: d.update(ech=7), "ech is 'off', 'grease'"),
])
def test_fingerprint_from_dict_errors(change, error):
    d = velk.Fingerprint().to_dict()
    change(d)
    with pytest.raises(ValueError, match=error):
        velk.fingerprint_from_dict(d)


def test_shape_reports_the_permutation_and_the_exact_form_keeps_the_order():
    capture = velk.presets.captured("firefox")
    _, plain = velk.shape(capture)
    assert "extension permuted: BoringSSL puts the extensions in a random order on every connection" in map(str, plain)
    assert any(d.field == "record_size_limit" for d in plain)
    shaped, exact = velk.shape(capture, velk.presets.exact("firefox"))
    assert exact == [] and shaped.to_dict() == capture.to_dict()
    _, chromium = velk.shape(velk.presets.captured("chromium"), velk.presets.exact("chromium"))
    assert [str(d) for d in chromium] == [
        "extension permuted: a random order on every connection, as chromium (BoringSSL) does"]


def test_exact_form_round_trips_through_the_preset_file():
    for name in ("chromium", "firefox"):
        exact = velk.presets.exact(name)
        assert velk.ExactHello.from_json_dict(exact.to_json_dict()) == exact
    assert velk.presets.exact("firefox").permute_extensions is False
    assert velk.presets.exact("chromium").permute_extensions is True
    assert velk.presets.exact("curl") is None
