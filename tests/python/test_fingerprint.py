"""The Fingerprint class: construction rules, to_dict, JA3, JA4, from_capture."""
import hashlib
import pathlib

import pytest
from hypothesis import given, settings, strategies as st

import _velk
import reference

Fingerprint = _velk.Fingerprint
FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
CAPTURES = sorted(FIXTURES.glob("clienthello-*.bin"))

KEYS = [
    "alpn", "alps", "alps_use_new_codepoint", "cipher_suites", "compress_certificate", "ech",
    "extensions_order", "grease", "key_shares", "padding", "permute_extensions", "record_size_limit",
    "signature_algorithms", "supported_groups",
]

WORKED_EXAMPLE = bytes.fromhex(
    "160301004f" "0100004b" "0303" + "11" * 32 + "00" "00040a0a1301" "0100" "001e"
    "1a1a0000" "000a000600043a3a001d" "0010000500030268" "32" "00150003000000"
)


# --- construction --------------------------------------------------------


def test_defaults():
    d = Fingerprint().to_dict()
    assert list(d) == KEYS
    assert d == {
        "alpn": [], "alps": [], "alps_use_new_codepoint": True, "cipher_suites": [],
        "compress_certificate": [], "ech": "off", "extensions_order": [], "grease": True,
        "key_shares": [], "padding": None, "permute_extensions": True, "record_size_limit": None,
        "signature_algorithms": [], "supported_groups": [],
    }


def test_values_are_kept_as_given():
    fp = Fingerprint(
        cipher_suites=(4865, 4865, 65535), extensions_order=[65534, 0], supported_groups=range(3),
        key_shares=[29], signature_algorithms=[1027], alpn=["h2", "é"], alps=["h2"],
        alps_use_new_codepoint=False, compress_certificate=["ZSTD", "zlib", "Brotli"],
        record_size_limit=16385, grease=False, ech=b"\x00\x01", padding=2**64 - 1,
    )
    d = fp.to_dict()
    assert d["cipher_suites"] == [4865, 4865, 65535]
    assert d["supported_groups"] == [0, 1, 2]
    assert d["alpn"] == ["h2", "é"]
    assert d["compress_certificate"] == ["zstd", "zlib", "brotli"]
    assert d["ech"] == b"\x00\x01"
    assert d["padding"] == 2**64 - 1
    assert d["record_size_limit"] == 16385
    assert d["alps_use_new_codepoint"] is False and d["grease"] is False
    assert d["permute_extensions"] is True


def test_positional_arguments_follow_the_signature():
    fp = Fingerprint([1], [2], [3], [4], [5], ["a"], ["b"], False, ["zlib"], 7, False, True, 9)
    d = fp.to_dict()
    assert (d["cipher_suites"], d["extensions_order"], d["supported_groups"], d["key_shares"]) == ([1], [2], [3], [4])
    assert (d["signature_algorithms"], d["alpn"], d["alps"]) == ([5], ["a"], ["b"])
    assert (d["alps_use_new_codepoint"], d["compress_certificate"], d["record_size_limit"]) == (False, ["zlib"], 7)
    assert (d["grease"], d["ech"], d["padding"]) == (False, "grease", 9)


@pytest.mark.parametrize("ech, expected", [(None, "off"), (False, "off"), (True, "grease"), (b"", b"")])
def test_ech_modes(ech, expected):
    assert Fingerprint(ech=ech).to_dict()["ech"] == expected


def test_none_and_empty_lists_are_equal():
    assert Fingerprint(cipher_suites=[]).to_dict() == Fingerprint(cipher_suites=None).to_dict()


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"cipher_suites": [65536]}, OverflowError, "out of range integral type conversion attempted"),
        ({"cipher_suites": [-1]}, OverflowError, "out of range integral type conversion attempted"),
        ({"record_size_limit": 70000}, OverflowError, "out of range integral type conversion attempted"),
        ({"padding": -1}, OverflowError, None),
        ({"padding": 2**64}, OverflowError, None),
        ({"cipher_suites": "4865"}, TypeError, "argument 'cipher_suites': "),
        ({"alpn": "h2"}, TypeError, "argument 'alpn': "),
        ({"key_shares": 29}, TypeError, "argument 'key_shares': 'int' object is not an instance of 'Sequence'"),
        ({"supported_groups": [1.5]}, TypeError, "argument 'supported_groups': "),
        ({"alpn": [b"h2"]}, TypeError, "argument 'alpn': 'bytes' object is not an instance of 'str'"),
        ({"grease": 1}, TypeError, "argument 'grease': 'int' object is not an instance of 'bool'"),
        ({"alps_use_new_codepoint": None}, TypeError, "argument 'alps_use_new_codepoint': 'None' is not an instance of 'bool'"),
        ({"ech": 1}, ValueError, "ech must be bool or bytes"),
        ({"ech": "grease"}, ValueError, "ech must be bool or bytes"),
        ({"ech": bytearray(b"x")}, ValueError, "ech must be bool or bytes"),
        ({"compress_certificate": ["br"]}, ValueError,
         'unknown compress_certificate algorithm: "br" (allowed: zlib, brotli, zstd)'),
        ({"compress_certificate": ['a"b\\c\n']}, ValueError,
         'unknown compress_certificate algorithm: "a\\"b\\\\c\\n" (allowed: zlib, brotli, zstd)'),
        ({"compress_certificate": [" zlib"], "ech": 1}, ValueError, 'unknown compress_certificate algorithm: " zlib"'),
        ({"compress_certificate": ["nope"], "padding": -1}, OverflowError, None),
        ({"alpn": ["\ud800"]}, UnicodeEncodeError, None),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Fingerprint(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)


def test_str_for_a_sequence_says_so():
    with pytest.raises(TypeError) as info:
        Fingerprint(cipher_suites="12")
    assert "str" in str(info.value) and "sequence" in str(info.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Fingerprint(bogus=1), "Fingerprint.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda: Fingerprint(*range(14)), "Fingerprint.__new__() takes from 0 to 13 positional arguments but 14 were given"),
        (lambda: Fingerprint([1], cipher_suites=[2]), "Fingerprint.__new__() got multiple values for argument 'cipher_suites'"),
        (lambda: Fingerprint.from_capture(), "Fingerprint.from_capture() missing 1 required positional argument: 'raw'"),
        (lambda: Fingerprint.from_capture(b"", b""), "Fingerprint.from_capture() takes 1 positional arguments but 2 were given"),
        (lambda: Fingerprint.from_capture("x"), "argument 'raw': 'str' object is not an instance of 'bytes'"),
        (lambda: Fingerprint.from_capture(bytearray(b"x")), "argument 'raw': 'bytearray' object is not an instance of 'bytes'"),
        (lambda: Fingerprint.from_capture(None), "argument 'raw': 'None' is not an instance of 'bytes'"),
        (lambda: Fingerprint().to_dict(1), None),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_argument_prefix_keeps_the_original_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("no index") from e

    with pytest.raises(TypeError) as info:
        Fingerprint(cipher_suites=[Bad()])
    assert str(info.value) == "argument 'cipher_suites': no index"
    assert isinstance(info.value.__cause__, KeyError)


def test_sequences_are_iterated_in_order():
    class Seq:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return [10, 20][i]

    assert Fingerprint(supported_groups=Seq()).to_dict()["supported_groups"] == [10, 20]


def test_to_dict_returns_fresh_objects():
    fp = Fingerprint(alpn=["h2"])
    d = fp.to_dict()
    d["alpn"].append("x")
    assert fp.to_dict()["alpn"] == ["h2"]


# --- JA3 / JA4 -----------------------------------------------------------


def test_ja3():
    fp = Fingerprint(cipher_suites=[4865, 2570, 49195], extensions_order=[65534, 0, 11, 10, 43], supported_groups=[29, 23])
    assert fp.ja3_string() == "771,4865-49195,0-11-10-43,29-23,0"
    assert fp.ja3_hash() == hashlib.md5(b"771,4865-49195,0-11-10-43,29-23,0").hexdigest()
    assert Fingerprint().ja3_string() == "771,,,,"
    assert len(Fingerprint().ja3_hash()) == 32


def test_ja4_worked_example():
    fp = Fingerprint(
        cipher_suites=[4865, 4866, 4867, 49195], extensions_order=[65534, 0, 10, 13, 16, 43, 51],
        signature_algorithms=[1027, 2052], alpn=["h2", "acme-tls/1"],
    )
    assert fp.ja4_string() == "t13d0406h2_39e807bd56df_e12c865f31a5"
    assert fp.ja4_hash() == fp.ja4_string()
    assert Fingerprint().ja4_string() == "t12d000000_e3b0c44298fc_d2e2adf7177b"


# --- from_capture --------------------------------------------------------


def test_worked_example():
    d = Fingerprint.from_capture(WORKED_EXAMPLE).to_dict()
    assert d["cipher_suites"] == [4865]
    assert d["extensions_order"] == [65534, 10, 16, 21]
    assert d["supported_groups"] == [29]
    assert d["alpn"] == ["h2"] and d["padding"] == 3 and d["grease"] is True


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"", "usage error: truncated ClientHello: need 1 more bytes for record type, have 0"),
        (b"\x17", "usage error: expected TLS handshake record (0x16), got 0x17"),
        (bytes.fromhex("1603010005"), "usage error: truncated ClientHello: need 5 more bytes for record body, have 0"),
        (bytes.fromhex("160301000402000000"), "usage error: expected ClientHello (0x01), got 0x02"),
        (WORKED_EXAMPLE[:60], "usage error: truncated ClientHello: need 79 more bytes for record body, have 55"),
    ],
)
def test_from_capture_errors(raw, message):
    with pytest.raises(ValueError) as info:
        Fingerprint.from_capture(raw)
    assert str(info.value) == message


def test_capture_fixtures_exist():
    names = {p.stem for p in CAPTURES}
    assert {"clienthello-openssl", "clienthello-curl", "clienthello-python"} <= names


@pytest.mark.parametrize("path", CAPTURES, ids=lambda p: p.stem)
def test_real_captures_match_the_bytes(path):
    raw = path.read_bytes()
    fp = Fingerprint.from_capture(raw)
    d = fp.to_dict()
    # The independent reader sees the same record, extension order included.
    assert d == reference.parse(raw)
    assert fp.ja3_string() == reference.ja3_string(d)
    assert fp.ja4_string() == reference.ja4(d)
    ja4 = fp.ja4_string()
    exts = [e for e in d["extensions_order"] if e != 0xFFFE]
    assert int(ja4[4:6]) == min(len(d["cipher_suites"]), 99)
    assert int(ja4[6:8]) == min(len(exts), 99)
    first = d["alpn"][0] if d["alpn"] else ""
    assert ja4[8:10] == ((first[0] + first[-1]) if first else "00")


def test_clients_grease_as_they_do():
    # OpenSSL and curl (on OpenSSL) send no GREASE; chromium does, first and last.
    for name in ("openssl", "curl", "python"):
        d = Fingerprint.from_capture((FIXTURES / f"clienthello-{name}.bin").read_bytes()).to_dict()
        assert d["grease"] is False and 0xFFFE not in d["extensions_order"]
        assert 43 in d["extensions_order"] and d["ech"] == "off"
    chromium = FIXTURES / "clienthello-chromium.bin"
    if chromium.exists():
        d = Fingerprint.from_capture(chromium.read_bytes()).to_dict()
        assert d["grease"] is True
        assert d["extensions_order"][0] == 0xFFFE
        assert d["extensions_order"].count(0xFFFE) == 2
        assert d["alpn"][:2] == ["h2", "http/1.1"]


def test_our_boringssl_offers_the_patched_default_groups():
    # The bssl tool of our build writes the library's default ClientHello.
    path = FIXTURES / "clienthello-bssl.bin"
    d = Fingerprint.from_capture(path.read_bytes()).to_dict()
    assert d["supported_groups"] == [0x11EC, 0xFE32, 0x001D, 0x0017, 0x0018]
    assert d["key_shares"] == [0x11EC, 0x001D]


def test_openssl_alpn_as_requested():
    d = Fingerprint.from_capture((FIXTURES / "clienthello-openssl.bin").read_bytes()).to_dict()
    assert d["alpn"] == ["h2", "http/1.1"]
    assert Fingerprint.from_capture((FIXTURES / "clienthello-openssl.bin").read_bytes()).ja4_string()[8:10] == "h2"


# --- generated ClientHellos ----------------------------------------------

u16 = st.integers(0, 0xFFFF)
grease = st.sampled_from([0x0A0A + 0x1010 * i for i in range(16)])
maybe_grease = st.one_of(u16, grease)


def _v16(b):
    return len(b).to_bytes(2, "big") + b


def _u16s(vals):
    return b"".join(v.to_bytes(2, "big") for v in vals)


def _protos(names):
    return _v16(b"".join(bytes([len(n)]) + n for n in names))


proto = st.binary(max_size=20)
BODY_TYPES = {10, 13, 16, 21, 27, 28, 51, 17513, 0xFE0D}
extension = st.one_of(
    st.tuples(st.just(10), st.lists(maybe_grease, max_size=8).map(lambda v: _v16(_u16s(v)))),
    st.tuples(st.just(13), st.lists(maybe_grease, max_size=8).map(lambda v: _v16(_u16s(v)))),
    st.tuples(st.just(16), st.lists(proto, max_size=4).map(_protos)),
    st.tuples(st.just(17513), st.lists(proto, max_size=4).map(_protos)),
    st.tuples(st.just(21), st.binary(max_size=40)),
    st.tuples(st.just(27), st.lists(st.one_of(st.integers(0, 4), grease), max_size=5)
              .map(lambda v: bytes([2 * len(v)]) + _u16s(v))),
    st.tuples(st.just(28), u16.map(lambda v: v.to_bytes(2, "big"))),
    st.tuples(st.just(51), st.lists(st.tuples(maybe_grease, st.binary(max_size=40)), max_size=4)
              .map(lambda es: _v16(b"".join(g.to_bytes(2, "big") + _v16(k) for g, k in es)))),
    st.tuples(st.just(0xFE0D), st.binary(max_size=10)),
    # Any other type: one whose body the parser reads would need a body of
    # its own shape.
    st.tuples(maybe_grease.filter(lambda t: t not in BODY_TYPES), st.binary(max_size=10)),
)


@st.composite
def client_hellos(draw):
    ciphers = draw(st.lists(maybe_grease, max_size=40))
    exts = draw(st.lists(extension, max_size=12))
    hello = b"\x03\x03" + draw(st.binary(min_size=32, max_size=32))
    hello += bytes([0]) + _v16(_u16s(ciphers)) + b"\x01\x00"
    if exts or draw(st.booleans()):
        hello += _v16(b"".join(t.to_bytes(2, "big") + _v16(b) for t, b in exts))
    handshake = b"\x01" + len(hello).to_bytes(3, "big") + hello
    return b"\x16\x03\x01" + _v16(handshake)


@settings(max_examples=300, deadline=None)
@given(client_hellos())
def test_generated_hellos_match_the_reference(raw):
    fp = Fingerprint.from_capture(raw)
    d = fp.to_dict()
    assert d == reference.parse(raw)
    assert fp.ja3_string() == reference.ja3_string(d)
    assert fp.ja4_string() == reference.ja4(d)


MESSAGE_PREFIXES = (
    "usage error: truncated ClientHello: need ",
    "usage error: expected TLS handshake record (0x16), got 0x",
    "usage error: expected ClientHello (0x01), got 0x",
    "usage error: cipher_suites length is not even",
)


@settings(max_examples=500, deadline=None)
@given(client_hellos(), st.integers(0, 2000), st.binary(max_size=4))
def test_damaged_hellos_parse_or_raise_value_error(raw, cut, noise):
    damaged = raw[: cut % (len(raw) + 1)] + noise
    try:
        Fingerprint.from_capture(damaged)
    except ValueError as e:
        assert str(e).startswith(MESSAGE_PREFIXES), str(e)
