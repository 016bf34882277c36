"""The browsers' presets against their captures, field by field: a loopback
server records the ClientHello each of 10 velk connections sends, and every
field and extension body must equal the real browser's, after masking only
what is random per connection."""
import socket
import ssl
import threading

import pytest

import velk
from velk._exact import ech_grease_shape, split_client_hello

BROWSERS = ["chromium", "firefox"]
CONNECTIONS = 10
HOST = "example.test"  # the host the captures were made for
G = "GREASE"


def is_grease(value):
    return (value >> 8) == (value & 0xFF) and (value & 0x0F) == 0x0A


def u16s(data):
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2)]


def masked_list(values):
    return [G if is_grease(v) else v for v in values]


class RecordingServer:
    """Accepts connections on 127.0.0.1, keeps the first flight of each
    (the ClientHello records) and closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.hellos = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.hellos.append(data)

    def close(self):
        self.sock.close()
        self.thread.join(5)


def record_hellos(preset, count=CONNECTIONS):
    """The ClientHellos of |count| connections with a preset (or a context)."""
    server = RecordingServer()
    try:
        ctx = preset if isinstance(preset, velk.SSLContext) else velk.SSLContext(fingerprint=preset)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                with pytest.raises((ssl.SSLError, OSError)):
                    ctx.wrap_socket(sock, server_hostname=HOST)
        deadline = 50
        while len(server.hellos) < count and deadline:
            threading.Event().wait(0.1)
            deadline -= 1
        return list(server.hellos)
    finally:
        server.close()


@pytest.fixture(scope="module", params=BROWSERS)
def browser(request):
    name = request.param
    info = velk.presets.info(name)
    return name, bytes.fromhex(info["capture"]["bytes"]), record_hellos(name)


def extension_types(raw):
    return [G if is_grease(t) else t for t, _ in split_client_hello(raw).extensions]


def masked_body(ext_type, body, fixed_ech_length):
    """An extension body with what is random per connection masked."""
    if is_grease(ext_type):
        return body
    if ext_type in (10, 13):  # supported_groups, signature_algorithms
        return (body[:2], masked_list(u16s(body[2:])))
    if ext_type == 43:  # supported_versions
        return (body[:1], masked_list(u16s(body[1:])))
    if ext_type == 51:  # key_share: groups and key lengths, not the keys
        shares, at, data = [], 2, body
        while at < len(data):
            group, n = int.from_bytes(data[at:at + 2], "big"), int.from_bytes(data[at + 2:at + 4], "big")
            shares.append((G if is_grease(group) else group, n if not is_grease(group) else None))
            at += 4 + n
        return shares
    if ext_type == 0xFE0D:  # GREASE ECH: suite and lengths, not the config id, key or payload
        aead, length = ech_grease_shape(body)
        if fixed_ech_length:  # firefox: AES-128-GCM or ChaCha20-Poly1305 at random, 239 bytes for this host
            return (body[:3], aead in (1, 3), len(body), length)
        return (body[:3], aead, None, None)  # chromium: BoringSSL's own random length
    if ext_type == 41:  # pre_shared_key
        return None
    return body


def compare_fields(real, seen):
    """The parts of two ClientHellos that must be equal, masked alike."""
    a, b = split_client_hello(real), split_client_hello(seen)
    assert real[:3] == seen[:3]  # record type and version
    assert a.version == b.version and len(a.session_id) == len(b.session_id) and a.compression == b.compression
    assert masked_list(a.cipher_suites) == masked_list(b.cipher_suites)
    return a, b


def test_ja4_ja4r_and_sorted_ja3_equal_the_capture_on_every_connection(browser):
    name, real, hellos = browser
    assert len(hellos) == CONNECTIONS
    captured = velk.presets.captured(name)
    for raw in hellos:
        assert velk.ja4(raw) == velk.ja4(real)
        assert velk.ja4_r(raw) == velk.ja4_r(real)
        seen = velk.Fingerprint.from_capture(raw)
        assert sorted_ja3(seen) == sorted_ja3(captured)


def sorted_ja3(fp):
    version, ciphers, extensions, groups, formats = fp.ja3_string().split(",")
    return ",".join([version, ciphers, "-".join(sorted(extensions.split("-"), key=int)), groups, formats])


def test_order_is_fixed_for_firefox_and_permuted_for_chromium(browser):
    name, real, hellos = browser
    orders = {tuple(extension_types(raw)) for raw in hellos}
    for order in orders:
        assert sorted(map(str, order)) == sorted(map(str, extension_types(real)))
    if name == "firefox":
        assert orders == {tuple(extension_types(real))}
        ja3 = velk.presets.info(name)["capture"]["ja3_hash"]
        assert {velk.Fingerprint.from_capture(raw).ja3_hash() for raw in hellos} == {ja3}
    else:
        assert len(orders) > 1  # chromium permutes, and so does velk for it
        for order in orders:  # GREASE first and last, as chromium puts them
            assert order[0] == G and order[-1] == G


def test_lists_and_extension_bodies_equal_after_masking(browser):
    name, real, hellos = browser
    fixed_ech_length = name == "firefox"
    for raw in hellos:
        a, b = compare_fields(real, raw)
        want = {(G if is_grease(t) else t): masked_body(t, body, fixed_ech_length) for t, body in a.extensions}
        got = {(G if is_grease(t) else t): masked_body(t, body, fixed_ech_length) for t, body in b.extensions}
        assert got.keys() == want.keys()
        for ext_type in want:
            assert got[ext_type] == want[ext_type], hex(ext_type) if ext_type != G else ext_type


def test_chromium_sends_trust_anchors_ml_dsa_and_the_signature_algorithm_grease():
    hellos = record_hellos("chromium", 2)
    for raw in hellos:
        hello = split_client_hello(raw)
        sigalgs = u16s(hello.body(13)[2:])
        assert is_grease(sigalgs[0]) and sigalgs[1:4] == [0x0904, 0x0905, 0x0906]
        assert len(hello.body(0xCA34)) == 186
        assert velk.ja4(raw) == "t13d1517h2_8daaf6152771_cb7bf5808d99"


def test_firefox_sends_its_offers_and_no_padding():
    hello = split_client_hello(record_hellos("firefox", 1)[0])
    assert hello.cipher_suites[:3] == [0x1301, 0x1303, 0x1302]
    assert u16s(hello.body(10)[2:])[-2:] == [256, 257]
    assert hello.body(28) == (16385).to_bytes(2, "big")
    assert u16s(hello.body(34)[2:]) == [0x0403, 0x0503, 0x0603, 0x0203]
    assert hello.body(21) is None
    aead, length = ech_grease_shape(hello.body(0xFE0D))
    assert aead in (1, 3) and length == 239
    assert [g for g, _ in masked_body(51, hello.body(51), True)] == [4588, 29, 23]


def test_a_plain_fingerprint_keeps_the_specified_behaviour():
    """The exact form comes with a preset name only: a Fingerprint set by
    hand (even the preset's own record) is laid out by BoringSSL, permuted,
    without what only the exact form sends."""
    ctx = velk.SSLContext()
    with pytest.warns(RuntimeWarning):
        ctx.fingerprint = velk.presets.captured("firefox")
    assert ctx.exact_hello is None
    ctx.fingerprint = "firefox"
    assert ctx.exact_hello == velk.presets.exact("firefox")
    ctx.fingerprint = None
    assert ctx.exact_hello is None
    server = RecordingServer()
    try:
        plain = velk.SSLContext()
        plain.check_hostname, plain.verify_mode = False, ssl.CERT_NONE
        with pytest.warns(RuntimeWarning):
            plain.fingerprint = velk.presets.captured("firefox")
        for _ in range(4):
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                with pytest.raises((ssl.SSLError, OSError)):
                    plain.wrap_socket(sock, server_hostname=HOST)
        for _ in range(50):
            if len(server.hellos) == 4:
                break
            threading.Event().wait(0.1)
    finally:
        server.close()
    orders = {tuple(extension_types(raw)) for raw in server.hellos}
    assert len(orders) > 1
    for raw in server.hellos:
        hello = split_client_hello(raw)
        assert hello.body(28) is None and hello.body(34) is None
        assert 256 not in u16s(hello.body(10)[2:])
        assert hello.cipher_suites[:3] != [0x1301, 0x1303, 0x1302]  # BoringSSL's own order


def test_contexts_derived_for_a_consumers_alpn_keep_the_exact_form():
    """A library that speaks only HTTP/1.1 gets a context derived from the
    preset's, sending its ALPN list: the exact form comes along."""
    ctx = velk.SSLContext(fingerprint="firefox")
    ctx.set_alpn_protocols(["http/1.1"])
    with pytest.warns(RuntimeWarning, match="ALPN"):
        hellos = record_hellos(ctx, 3)
    real = bytes.fromhex(velk.presets.info("firefox")["capture"]["bytes"])
    for raw in hellos:
        assert extension_types(raw) == extension_types(real)
        hello = split_client_hello(raw)
        assert hello.body(16) == b"\x00\x09\x08http/1.1" and hello.body(28) == (16385).to_bytes(2, "big")


@pytest.mark.parametrize("fields,message", [
    ({"ech_grease_aead": 7}, "ech_grease_aead must be"),
    ({"ech_grease_payload_length": 5000}, "at most 4096"),
    ({"signature_algorithms_grease": -1}, ""),
    ({"delegated_credentials": [70000]}, ""),
])
def test_set_exact_hello_refuses_what_no_connection_could_send(fields, message):
    import _velk
    ctx = _velk.Context()
    with pytest.raises((ValueError, OverflowError, velk.CoreError), match=message):
        ctx.set_exact_hello(True, **fields)
    server = _velk.Context(3)
    with pytest.raises(ValueError, match="client-only"):
        server.set_exact_hello(True)
    server.set_exact_hello(False)
