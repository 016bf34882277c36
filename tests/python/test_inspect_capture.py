"""velk inspect on the native capture engine: the published JA3 against an
independent computation (dpkt + hashlib), JA4/JA4_r against ja4plus on
generated captures (split, reordered, duplicated, IPv6, VLAN, cooked,
loopback, raw IP), inputs (directories, stdin, gzip, zstd), outputs (JSON,
CSV, Parquet), and hostile captures, each run in a child process with a
timeout and a memory limit."""
import csv
import gzip
import json
import os
import resource
import shutil
import struct
import subprocess
import sys

import pytest

import velk
from capture_pcaps import connection_packets, hellos, independent_ja3, make_hello, variant, write_pcap

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
MEMORY_LIMIT = 1 << 30
# Under the sanitizer run the ASan runtime is preloaded into every child: it
# reserves terabytes of address space and keeps a quarantine, so address
# space and resident memory limits are left to it there.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
pytestmark = pytest.mark.timeout(300)


def limited():
    if not UNDER_ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def velk_inspect(*args, stdin=None, input_bytes=None, timeout=60):
    return subprocess.run([sys.executable, "-m", "velk", "inspect", *args], input=input_bytes, stdin=stdin,
                          capture_output=True, timeout=timeout, preexec_fn=limited)


def json_rows(*args, **kwargs):
    out = velk_inspect("--json", *args, **kwargs)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def ja4plus():
    return shutil.which("ja4plus") or os.path.join(os.path.dirname(sys.executable), "ja4plus")


def alphanumeric_alpn(ja4):
    return ja4[8:10].isalnum() and ja4[8:10].isascii()


VARIANTS = [("ethernet", 4, None, False), ("ethernet", 4, 40, True), ("ethernet", 6, 100, True),
            ("vlan", 4, 64, False), ("sll", 4, None, True), ("sll2", 6, 1, False), ("null", 4, 200, True),
            ("raw", 6, 300, False)]


@pytest.mark.parametrize("link,family,pieces,reorder", VARIANTS)
def test_generated_captures_give_the_published_fingerprints(tmp_path, link, family, pieces, reorder):
    """Every hello of every variant: the published JA3 as computed here with
    dpkt, JA3 hash, SNI, and the same JA4 and JA4_r as velk.ja4 on the
    hello itself."""
    data, expected = variant(link, family, pieces, reorder)
    path = tmp_path / "capture.pcap"
    path.write_bytes(data)
    rows = json_rows(str(path))
    assert [int(row["src"].rsplit(":", 1)[1]) for row in rows] == [port for port, _ in expected]
    for row, (port, raw) in zip(rows, expected):
        text, digest = independent_ja3(raw)
        assert (row["ja3"], row["ja3_hash"]) == (text, digest)
        assert (row["ja4"], row["ja4_r"]) == (velk.ja4(raw), velk.ja4_r(raw))
        assert row["ja3_record"] == velk.Fingerprint.from_capture(raw).ja3_string()
        assert row["src"].startswith("[fd00::" if family == 6 else "10.1.")


@pytest.mark.skipif(not os.path.exists(ja4plus()), reason="ja4plus not installed")
@pytest.mark.parametrize("link,family,pieces", [("ethernet", 4, None), ("vlan", 4, 64), ("sll", 4, 100),
                                                ("ethernet", 6, 333)])
def test_generated_captures_against_ja4plus(tmp_path, link, family, pieces):
    """ja4plus reads streams in order: it gets the in-order capture, velk
    the same hellos reordered with duplicates. velk finds every hello
    ja4plus finds, with the same JA4 and JA4_r (ALPN characters aside where
    the definition asks for hex and ja4plus prints raw characters)."""
    ordered, _ = variant(link, family, pieces, reorder=False)
    shuffled, _ = variant(link, family, pieces, reorder=True)
    (tmp_path / "ordered.pcap").write_bytes(ordered)
    (tmp_path / "shuffled.pcap").write_bytes(shuffled)
    out = subprocess.run([ja4plus(), "--format", "json", "--types", "ja4", "analyze", str(tmp_path / "ordered.pcap")],
                         capture_output=True, text=True, timeout=240)
    theirs = {f"{row['src_port']}": row for row in map(json.loads, filter(lambda l: l.startswith("{"),
                                                                            out.stdout.splitlines()))}
    ours = {row["src"].rsplit(":", 1)[1]: row for row in json_rows(str(tmp_path / "shuffled.pcap"))}
    assert theirs and theirs.keys() <= ours.keys()
    for port, other in theirs.items():
        mine = ours[port]
        if alphanumeric_alpn(other["fingerprint"]):
            assert (mine["ja4"], mine["ja4_r"]) == (other["fingerprint"], other["raw"])
        else:
            assert mine["ja4"][:8] + mine["ja4"][10:] == other["fingerprint"][:8] + other["fingerprint"][10:]


@pytest.mark.parametrize("pcap", ["hellos.pcap", "split.pcap", "reordered.pcap", "ipv6.pcap"])
def test_fixtures_published_ja3_matches_an_independent_computation(pcap):
    """The recorded captures, fed to the engine in odd-sized chunks: each
    row's JA3 against dpkt's reading of the hello bytes it was made from,
    and the command's rows the same."""
    from velk import _capture
    reader = _capture.Reader()
    data = open(os.path.join(FIXTURES, pcap), "rb").read()
    found = []
    for at in range(0, len(data), 997):
        found += reader.feed(data[at:at + 997])
    assert reader.finish() and found
    for row in found:
        assert (row[6], row[7]) == independent_ja3(row[12])
    rows = json_rows(os.path.join(FIXTURES, pcap))
    assert [(r["src"], r["ja3"], r["ja4"]) for r in rows] == [(row[2], row[6], row[8]) for row in found]


def test_ja3_function_and_curl():
    """curl's hello offers point formats 0-1-2: the JA3 tools' hash, where the
    record's rules (version 771, formats "0") give another."""
    raw = open(os.path.join(FIXTURES, "clienthello-curl.bin"), "rb").read()
    assert velk.ja3_hash(raw) == "0149f47eabf9a20d0893e2a44e5a6323"
    assert velk.ja3(raw) == independent_ja3(raw)[0]
    assert velk.ja3(raw[5:]) == velk.ja3(raw)  # the bare handshake message
    assert velk.Fingerprint.from_capture(raw).ja3_hash() == "f2246759119a7ba4909ee5002c015c5b"
    with pytest.raises(ValueError):
        velk.ja3(raw[:40])


# -- inputs and outputs

def test_directories_stdin_gzip_and_zstd(tmp_path):
    zstandard = pytest.importorskip("zstandard")
    data, expected = variant("ethernet", 4, 100, True)
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "a" / "one.pcap").write_bytes(data)
    (tmp_path / "a" / "b" / "two.pcap.gz").write_bytes(gzip.compress(data))
    (tmp_path / "a" / "b" / "three.pcap1.zst").write_bytes(zstandard.ZstdCompressor().compress(data))
    (tmp_path / "a" / "notes.txt").write_text("not a capture")
    rows = json_rows(str(tmp_path / "a"))
    files = [row["file"] for row in rows]
    assert sorted(set(files)) == sorted(str(tmp_path / "a" / name) for name in
                                        ("one.pcap", "b/two.pcap.gz", "b/three.pcap1.zst"))
    per_file = {f: [(r["src"], r["ja4"], r["ja3"]) for r in rows if r["file"] == f] for f in set(files)}
    assert len({tuple(v) for v in per_file.values()}) == 1 and len(rows) == 3 * len(expected)
    from_stdin = json_rows("-", input_bytes=gzip.compress(data))
    assert [(r["src"], r["ja4"]) for r in from_stdin] == [(r["src"], r["ja4"]) for r in rows[:len(expected)]]
    assert {r["file"] for r in from_stdin} == {"-"}


def test_csv_and_parquet_outputs_hold_the_json_rows(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    duckdb = pytest.importorskip("duckdb")
    data, expected = variant("ethernet", 4, None, False, rounds=3)
    capture = tmp_path / "c.pcap"
    capture.write_bytes(data)
    rows = json_rows(str(capture))
    out = velk_inspect(str(capture), "--output", str(tmp_path / "rows.csv"))
    assert out.returncode == 0 and out.stdout == b""
    with open(tmp_path / "rows.csv", newline="") as f:
        from_csv = list(csv.DictReader(f))
    assert [r["ja4"] for r in from_csv] == [r["ja4"] for r in rows]
    assert from_csv[0]["alpn"] == ",".join(rows[0]["alpn"]) and from_csv[0]["ja3"] == rows[0]["ja3"]
    out = velk_inspect(str(capture), "--output", str(tmp_path / "rows.parquet"), "--row-group-size", "10")
    assert out.returncode == 0, out.stderr
    table = pq.read_table(tmp_path / "rows.parquet")
    assert table.to_pylist() == rows
    assert pq.ParquetFile(tmp_path / "rows.parquet").num_row_groups == (len(rows) + 9) // 10
    counted = duckdb.sql(f"select ja4, count(*) from read_parquet('{tmp_path / 'rows.parquet'}') group by ja4").fetchall()
    assert sum(n for _, n in counted) == len(rows)


def test_summary_counts_ja4s_and_names_presets(tmp_path):
    data, expected = variant("ethernet", 4, None, False, rounds=2)
    (tmp_path / "c.pcap").write_bytes(data)
    out = velk_inspect(str(tmp_path / "c.pcap"), "--summary", "--json")
    assert out.returncode == 0, out.stderr
    summary = [json.loads(line) for line in out.stdout.splitlines()]
    rows = json_rows(str(tmp_path / "c.pcap"))
    assert sum(item["count"] for item in summary) == len(rows)
    for item in summary:
        assert item["count"] == sum(1 for r in rows if r["ja4"] == item["ja4"])
        assert item["preset"] == next(r["preset"] for r in rows if r["ja4"] == item["ja4"])
    assert any(item["preset"] for item in summary)
    table = velk_inspect(str(tmp_path / "c.pcap"), "--summary").stdout.decode()
    assert table.startswith(f"{len(rows)} ClientHellos")


# -- hostile captures

def pcap_header(link=1):
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, link)


def pcapng_header():
    shb = struct.pack("<IIIHHq", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1) + struct.pack("<I", 28)
    idb = struct.pack("<IIHHII", 1, 20, 1, 0, 0, 20)
    return shb + idb


def test_huge_record_and_block_lengths_are_one_line_errors(tmp_path):
    """A 4 GiB record or block length in a tiny file: one line, no
    allocation (the child has 1 GiB of address space)."""
    cases = {
        "record.pcap": pcap_header() + struct.pack("<IIII", 0, 0, 0xFFFFFFF0, 0xFFFFFFF0) + b"\0" * 34,
        "block.pcapng": pcapng_header() + struct.pack("<II", 6, 0xFFFFFFF0) + b"\0" * 26,
    }
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        out = velk_inspect(str(tmp_path / name))
        assert out.returncode == 3, out.stderr
        assert out.stdout == b"" and out.stderr.count(b"\n") == 1
        assert b"unreadable capture" in out.stderr and b"Traceback" not in out.stderr


def test_dev_zero_stops_at_once():
    out = velk_inspect("/dev/zero", timeout=30)
    assert out.returncode == 1
    assert out.stderr.decode() == "velk: '/dev/zero': not a TLS handshake record, nor a pcap or pcapng capture\n"


def one_byte_segments(count, gap):
    """|count| one-byte segments of one connection; with |gap| its first
    byte never arrives."""
    frames = connection_packets("ethernet", 4, 30000, b"\x16" * count)
    return write_pcap(frames[:1] + frames[2:] if gap else frames)


def test_quadratic_segment_patterns_finish(tmp_path):
    """16,000 one-byte segments (took > 15 s when each was re-sorted), and a
    flow missing its first byte with 20,000 segments behind it, read in
    linear time within bounded memory."""
    for name, data in {"ones.pcap": one_byte_segments(16000, False),
                       "gap.pcap": one_byte_segments(20000, True)}.items():
        (tmp_path / name).write_bytes(data)
        out = velk_inspect(str(tmp_path / name), timeout=20)
        assert out.returncode == 0 and out.stdout == b"", out.stderr


def test_a_new_syn_on_the_same_four_tuple_reports_both_hellos(tmp_path):
    first, second = hellos()[0], hellos()[1]
    frames = connection_packets("ethernet", 4, 40000, first, isn=1000)
    frames += connection_packets("ethernet", 4, 40000, second, isn=7_000_000)
    (tmp_path / "reuse.pcap").write_bytes(write_pcap(frames))
    rows = json_rows(str(tmp_path / "reuse.pcap"))
    assert [r["ja4"] for r in rows] == [velk.ja4(first), velk.ja4(second)]


def test_damaged_and_cut_captures_keep_their_rows_and_warn(tmp_path):
    data, expected = variant("ethernet", 4, None, False)
    damaged = bytearray(data)
    damaged[24 + 8:24 + 12] = struct.pack("<I", 0x7FFFFFFF)  # the first record's length
    (tmp_path / "damaged.pcap").write_bytes(bytes(damaged))
    cut = data[:len(data) * 5 // 9]
    (tmp_path / "cut.pcap").write_bytes(cut)
    out = velk_inspect("--json", str(tmp_path / "damaged.pcap"))
    assert (out.returncode, out.stdout) == (3, b"")
    assert out.stderr.count(b"\n") == 1 and b"partly read: 0 ClientHellos" in out.stderr
    out = velk_inspect("--json", str(tmp_path / "cut.pcap"))
    assert out.returncode == 3
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    assert 0 < len(rows) < len(expected)
    assert [r["ja4"] for r in rows] == [velk.ja4(raw) for _, raw in expected[:len(rows)]]
    assert out.stderr.count(b"\n") == 1 and f"partly read: {len(rows)} ClientHellos".encode() in out.stderr


def test_one_bad_input_does_not_stop_the_others(tmp_path):
    data, expected = variant("ethernet", 4, None, False)
    (tmp_path / "good.pcap").write_bytes(data)
    (tmp_path / "bad.pcap").write_bytes(b"\xd4\xc3\xb2\xa1\x02\x00")
    missing = str(tmp_path / "no\nsuch.pcap")
    out = velk_inspect("--json", str(tmp_path / "bad.pcap"), missing, str(tmp_path / "good.pcap"))
    assert out.returncode == 1
    assert len(out.stdout.splitlines()) == len(expected)
    lines = out.stderr.decode().splitlines()
    assert len(lines) == 2
    assert lines[0].startswith(f"velk: {str(tmp_path / 'bad.pcap')!r}: unreadable capture")
    assert lines[1] == f"velk: {missing!r}: No such file or directory"


def test_closed_stdout_ends_quietly(tmp_path):
    data, _ = variant("ethernet", 4, None, False, rounds=200)
    (tmp_path / "many.pcap").write_bytes(data)
    proc = subprocess.Popen([sys.executable, "-m", "velk", "inspect", "--json", str(tmp_path / "many.pcap")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited)
    proc.stdout.readline()
    proc.stdout.close()
    _, err = proc.communicate(timeout=60)
    assert err == b"" and proc.returncode == 141


def test_an_endless_stdin_stream_keeps_memory_flat(tmp_path):
    """300 MB of a live capture through a pipe, in a child whose peak
    resident memory is read from the kernel afterwards."""
    frames = [f for port in range(1024, 3024) for f in connection_packets("ethernet", 4, port, hellos()[0])]
    block = b"".join(struct.pack("<IIII", 1_700_000_000, i, len(f), len(f)) + f for i, f in enumerate(frames))
    (tmp_path / "block").write_bytes(block)
    probe = (
        "import resource, subprocess, sys\n"
        "p = subprocess.Popen([sys.executable, '-m', 'velk', 'inspect', '--json', '-'], stdin=subprocess.PIPE,"
        " stdout=subprocess.DEVNULL)\n"
        f"p.stdin.write({pcap_header()!r})\n"
        f"block = open({str(tmp_path / 'block')!r}, 'rb').read()\n"
        "for _ in range(300_000_000 // len(block)):\n"
        "    p.stdin.write(block)\n"
        "p.stdin.close()\n"
        "assert p.wait() == 0\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    if not UNDER_ASAN:
        assert int(out.stdout) < 300 * 1024  # KiB


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils not installed")
def test_capture_module_is_abi3_and_exports_only_its_init():
    """velk._capture is a module of its own on the limited API: only
    PyInit__capture leaves it, BoringSSL's hashes stay inside, and _velk is
    not touched."""
    from velk import _capture
    path = _capture.__file__
    assert os.path.basename(path) == "_capture.abi3.so"
    defined = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in defined.stdout.splitlines() if line.strip()] == ["PyInit__capture"]
    undefined = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True)
    hooks = {"OPENSSL_memory_alloc", "OPENSSL_memory_free", "OPENSSL_memory_get_size"}
    tls_prefixes = ("SSL_", "EVP_", "X509", "BIO_", "ERR_", "CRYPTO_", "MD5", "SHA256", "OPENSSL_")
    assert [s for s in undefined.stdout.split() if s.startswith(tls_prefixes) and s not in hooks] == []
    import _velk
    assert not hasattr(_velk, "Reader") and not hasattr(_velk, "ja3")


def test_reader_refuses_a_second_thread_and_bad_arguments():
    import threading

    from velk import _capture
    reader = _capture.Reader()
    with pytest.raises(TypeError):
        reader.feed("text")
    with pytest.raises(ValueError):
        _capture.Reader(max_flows=0)
    data, expected = variant("ethernet", 4, 50, False, rounds=20)
    errors, rows = [], []

    def feed():
        try:
            rows.extend(reader.feed(data))
        except RuntimeError as e:
            errors.append(e)
    threads = [threading.Thread(target=feed) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # The first feed to get the reader ran alone: its rows whole and in
    # order; the capture's bytes read again after it are damage, not rows.
    assert len(errors) < 4 and all(isinstance(e, RuntimeError) for e in errors)
    assert [r[8] for r in rows[:len(expected)]] == [velk.ja4(raw) for _, raw in expected]


ODD_NAMES = [b'quote"back\\slash', b"new\nline\ttab\x7fdel\x01", b"caf\xc3\xa9", b"\xff\xfe", b""]
ODD_ALPN = [(b"h2",), (b"\xf0\x9f\x98\x80", b"\xc3\x28"), (b"@h2", b'x"y'), (b"\x00\x00",), ()]


def test_json_lines_equal_json_dumps_of_the_rows(tmp_path):
    """The engine writes the JSON members itself: byte for byte what
    json.dumps writes for the same rows (quotes, control characters,
    non-ASCII and invalid bytes in names and ALPN values, no SNI)."""
    from velk import _inspect
    frames = []
    odd = [make_hello(name, alpn) for name in ODD_NAMES for alpn in ODD_ALPN]
    odd.append(make_hello(None, (), version=0x0301, supported_versions=(), point_formats=b""))
    for i, raw in enumerate(odd + hellos()):
        frames += connection_packets("vlan", 4 + 2 * (i % 2), 10000 + i, raw, piece=77)
    path = tmp_path / "odd.pcap"
    path.write_bytes(write_pcap(frames, "vlan"))
    (tmp_path / "odd.bin").write_bytes(odd[1])
    inputs = [str(path), str(tmp_path / "odd.bin")]
    ignore = lambda *args: None  # noqa: E731
    fast = [line for _, _, line in _inspect.json_lines(inputs, ignore, ignore)]
    slow = [json.dumps(row) + "\n" for row in _inspect.full_rows(inputs, ignore, ignore)]
    assert len(fast) == len(odd) + len(hellos()) + 1
    assert fast == slow
    rows = [json.loads(line) for line in fast]
    assert rows[0]["sni"] == 'quote"back\\slash' and rows[len(ODD_ALPN)]["sni"] == "new\nline\ttab\x7fdel\x01"
    assert rows[1]["alpn"] == ["\U0001F600", "\ufffd("]
    assert rows[3 * len(ODD_ALPN)]["sni"] == "\ufffd\ufffd"


def test_time_stamps_written_like_isoformat():
    from velk._capture_files import iso_time
    from velk import _capture
    for seconds, micro in [(0, 0), (1_700_000_000, 1), (951_782_400, 999_999), (4_102_444_800, 500_000),
                           (2**32 - 1, 0)]:
        frame = connection_packets("raw", 4, 1234, hellos()[0])
        data = bytearray(write_pcap(frame, "raw"))
        # Every record's time set to |seconds|.|micro|.
        at = 24
        while at < len(data):
            struct.pack_into("<II", data, at, seconds, micro)
            at += 16 + struct.unpack_from("<I", data, at + 8)[0]
        (pair,) = _capture.Reader(json=True).feed(bytes(data))
        (row,) = _capture.Reader().feed(bytes(data))
        assert json.loads("{" + pair[1] + "}")["time"] == iso_time(seconds, micro) == iso_time(row[0], row[1])


def test_a_live_capture_on_stdin_gives_each_row_as_it_comes():
    """`tcpdump -w - | velk inspect -`: a row is out before the capture ends."""
    import select
    proc = subprocess.Popen([sys.executable, "-m", "velk", "inspect", "--json", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited)
    try:
        proc.stdin.write(write_pcap(connection_packets("ethernet", 4, 43210, hellos()[0])))
        proc.stdin.flush()
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        assert ready, "no row while the capture goes on"
        row = json.loads(proc.stdout.readline())
        assert row["file"] == "-" and row["src"].endswith(":43210") and row["ja4"] == velk.ja4(hellos()[0])
        proc.stdin.close()
        assert proc.wait(30) == 0 and proc.stdout.read() == b""
    finally:
        proc.kill()
        proc.wait()


def test_ctrl_c_on_a_live_capture_ends_quietly():
    import signal
    proc = subprocess.Popen([sys.executable, "-m", "velk", "inspect", "--json", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited)
    try:
        proc.stdin.write(write_pcap(connection_packets("ethernet", 4, 43211, hellos()[0])))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["src"].endswith(":43211")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(30) == 130
        assert proc.stderr.read() == b""
    finally:
        proc.kill()
        proc.wait()


def test_progress_line_on_a_terminal(tmp_path):
    """On a terminal stderr a progress line is drawn and cleared; not on a
    pipe."""
    import pty
    data, expected = variant("ethernet", 4, None, False, rounds=300)
    path = tmp_path / "big.pcap"
    path.write_bytes(data)
    assert len(data) > 2 << 20
    main, sub = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "velk", "inspect", "--json", str(path)], stdout=subprocess.PIPE,
                            stderr=sub, preexec_fn=limited)
    os.close(sub)
    out, _ = proc.communicate(timeout=120)
    seen = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(main)
    assert proc.returncode == 0 and len(out.splitlines()) == len(expected)
    assert b"\rvelk: " in seen and b"ClientHellos" in seen and seen.endswith(b"\r\x1b[K")
    piped = velk_inspect("--json", str(path))
    assert piped.stderr == b""


def test_stub_covers_the_capture_module():
    import ast

    from velk import _capture
    tree = ast.parse(open(os.path.join(os.path.dirname(velk.__file__), "_capture.pyi")).read())
    top = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    reader = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Reader")
    methods = {n.name for n in reader.body if isinstance(n, ast.FunctionDef)}
    assert {n for n in dir(_capture) if not n.startswith("_")} <= top
    assert {n for n in vars(_capture.Reader) if not n.startswith("_")} <= methods


def test_damaged_compressed_captures(tmp_path):
    """Corrupt or cut gzip and zstd: one line each, no traceback; the rows
    decompressed before the damage are kept (partly read)."""
    zstandard = pytest.importorskip("zstandard")
    data, expected = variant("ethernet", 4, None, False, rounds=40)
    packed = {"gz": gzip.compress(data), "zst": zstandard.ZstdCompressor().compress(data)}
    for kind, blob in packed.items():
        half = len(blob) // 2
        for name, content in {f"corrupt.pcap.{kind}": blob[:half] + b"\xff" * 64 + blob[half:],
                              f"cut.pcap.{kind}": blob[:half]}.items():
            (tmp_path / name).write_bytes(content)
            out = velk_inspect("--json", str(tmp_path / name))
            assert out.returncode in (1, 3) and out.stderr.count(b"\n") == 1, out.stderr
            assert b"Traceback" not in out.stderr and len(out.stdout.splitlines()) < len(expected)
            if kind == "gz":  # gzip streams out what it decoded before the damage
                assert out.returncode == 3 and out.stdout and b"partly read" in out.stderr
