"""ClientHellos in files and streams: a raw ClientHello (TLS record or
handshake message), or every ClientHello in a pcap or pcapng capture, read by
the native capture engine (``velk._capture``) chunk by chunk, so memory does
not grow with the input. gzip and zstd captures are decompressed on the way
(told by their first bytes, not their names); ``-`` is standard input.

``rows(path)`` yields one tuple per ClientHello (``ROW_FIELDS``) and ends
with ``CaptureError`` if the input is not a capture (``partly`` False) or is
damaged after its header (``partly`` True: the rows before the damage were
yielded)."""
import datetime
import io
import json
import os
import re
import sys
from typing import Any, BinaryIO, Callable, Dict, Iterator, List, Optional, Tuple

from . import _capture

CHUNK = 1 << 20
MAX_RAW_HELLO = 1 << 17  # a raw file holds one hello: anything longer is not one
_PCAP_MAGICS = {b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"}
_PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"
_GZIP_MAGIC = b"\x1f\x8b"
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
# Files taken from a directory: captures by name, compressed or not (tcpdump
# -C/-G rotation appends digits), and raw hellos.
_CAPTURE_NAME = re.compile(r"\.(pcap|pcapng|cap)\d*(\.gz|\.zst)?$|\.bin$", re.IGNORECASE)

# The fields of a row tuple from the engine, after (seconds, microseconds).
ROW_FIELDS = ("src", "dst", "sni", "alpn", "ja3", "ja3_hash", "ja4", "ja4_r", "ja3_record", "ja4_record")
Row = Tuple[Any, ...]


class CaptureError(ValueError):
    """Input that is no capture (``partly`` False) or a capture damaged or
    cut after its header (``partly`` True)."""

    def __init__(self, message: str, partly: bool) -> None:
        super().__init__(message)
        self.partly = partly


def hello_bytes(stream: bytes) -> Optional[bytes]:
    """The TLS records at the start of |stream| that hold a whole ClientHello,
    or None while more bytes are needed. ValueError if it is no ClientHello."""
    if len(stream) >= 1 and stream[0] != 0x16:
        raise ValueError("not a TLS handshake record")
    handshake, at = b"", 0
    while True:
        if len(stream) < at + 5:
            return None
        if stream[at] != 0x16:
            raise ValueError("handshake interrupted by another record type")
        end = at + 5 + int.from_bytes(stream[at + 3:at + 5], "big")
        if len(stream) < end:
            return None
        handshake += stream[at + 5:end]
        at = end
        if len(handshake) >= 4:
            if handshake[0] != 1:
                raise ValueError("not a ClientHello")
            if len(handshake) >= 4 + int.from_bytes(handshake[1:4], "big"):
                return stream[:at]


def expand(paths: List[str], on_error: Callable[[str, str], None]) -> Iterator[str]:
    """The inputs named: files as given, ``-``, and the capture files under
    each directory (recursively, in name order). A path that cannot be
    listed is reported through |on_error| and passed over."""
    for path in paths:
        if path != "-" and os.path.isdir(path):
            def report(e: OSError, top: str = path) -> None:
                on_error(e.filename or top, e.strerror or str(e))
            for root, dirs, files in os.walk(path, onerror=report):
                dirs.sort()
                for name in sorted(files):
                    if _CAPTURE_NAME.search(name):
                        yield os.path.join(root, name)
        else:
            yield path


class _Counted(io.RawIOBase):
    """A compressed file read through, counting the bytes taken from it
    (for progress), with the bytes already read put back in front."""

    def __init__(self, raw: BinaryIO, head: bytes) -> None:
        self._raw, self._head, self.consumed = raw, head, len(head)
        self._read = getattr(raw, "read1", raw.read)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        if self._head:
            n = min(len(view), len(self._head))
            view[:n], self._head = self._head[:n], self._head[n:]
            return n
        data = self._read(len(view))
        view[:len(data)] = data
        self.consumed += len(data)
        return len(data)


def _read_exactly(f: Any, n: int) -> bytes:
    data = b""
    while len(data) < n:
        more = f.read(n - len(data))
        if not more:
            break
        data += more
    return data


def _decompressed(counted: _Counted, magic: bytes) -> Any:
    if magic.startswith(_GZIP_MAGIC):
        import gzip
        return gzip.GzipFile(fileobj=io.BufferedReader(counted), mode="rb")
    try:
        import zstandard  # type: ignore[import-not-found,unused-ignore]
    except ImportError:
        raise CaptureError("a zstd capture needs the zstandard package (pip install zstandard)", False) from None
    return zstandard.ZstdDecompressor().stream_reader(counted, read_across_frames=True)


def _read_or_report(read: Callable[[], bytes], partly: bool) -> bytes:
    """One read of a decompressing stream: damage in the compressed data
    (zlib.error, zstandard.ZstdError, a cut stream's EOFError, ...) is a
    CaptureError; an operating system error stays an OSError."""
    try:
        return read()
    except OSError as e:
        if e.errno is not None:
            raise
        raise CaptureError(f"unreadable compressed data ({e})", partly) from None
    except Exception as e:  # noqa: BLE001 - each decompressor has errors of its own
        raise CaptureError(f"unreadable compressed data ({e})", partly) from None


def _chunks(stream: Any, compressed: bool) -> Iterator[bytes]:
    """Chunks as they come: read1 takes what one read of a pipe gives, so
    rows from a live capture on stdin are not held back for a full chunk."""
    read = getattr(stream, "read1", stream.read)
    while True:
        data = _read_or_report(lambda: read(CHUNK), True) if compressed else read(CHUNK)
        if not data:
            return
        yield data


def _raw_hello(head: bytes, stream: Any, as_json: bool, compressed: bool) -> Row:
    rest = MAX_RAW_HELLO + 1 - len(head)
    data = head + (_read_or_report(lambda: _read_exactly(stream, rest), False) if compressed else
                   _read_exactly(stream, rest))
    if len(data) > MAX_RAW_HELLO:
        raise CaptureError("too long for a ClientHello", False)
    try:
        row = _capture.hello(data)
    except ValueError as e:
        raise CaptureError(str(e), False) from None
    if not as_json:
        return row
    members = row_dict(row, "")
    del members["file"]
    return members["ja4"], json.dumps(members)[1:-1]


def rows(path: str, progress: Optional[Callable[[int], None]] = None, limits: Optional[Dict[str, int]] = None,
         as_json: bool = False) -> Iterator[Row]:
    """The rows of every ClientHello in |path| (``-``: standard input).
    |progress| is called with the input bytes consumed so far after each
    chunk. With |as_json| each row is (ja4, its JSON members from "time" to
    "ja4_record", as json.dumps writes them). OSError if it cannot be opened
    or read; CaptureError as above."""
    if path == "-":
        return _stream_rows(sys.stdin.buffer, progress, limits, as_json)
    return _file_rows(path, progress, limits, as_json)


def _file_rows(path: str, progress: Optional[Callable[[int], None]], limits: Optional[Dict[str, int]],
               as_json: bool) -> Iterator[Row]:
    with open(path, "rb") as f:
        yield from _stream_rows(f, progress, limits, as_json)


def _stream_rows(raw: BinaryIO, progress: Optional[Callable[[int], None]], limits: Optional[Dict[str, int]],
                 as_json: bool) -> Iterator[Row]:
    head = _read_exactly(raw, 4)
    stream: Any = raw
    counted: Optional[_Counted] = None
    if head.startswith(_GZIP_MAGIC) or head == _ZSTD_MAGIC:
        counted = _Counted(raw, head)
        stream = _decompressed(counted, head)
        inner = stream
        head = _read_or_report(lambda: _read_exactly(inner, 4), False)  # the first bytes inside the compression
    if not head:
        raise CaptureError("unreadable compressed data (no whole block)" if counted is not None else "empty input",
                           False)
    if head[:1] in (b"\x16", b"\x01"):
        yield _raw_hello(head, stream, as_json, counted is not None)
        return
    if head not in _PCAP_MAGICS and head != _PCAPNG_MAGIC:
        raise CaptureError("not a TLS handshake record, nor a pcap or pcapng capture", False)
    reader = _capture.Reader(**(limits or {}), json=as_json)
    consumed = 0
    for chunk in _chain(head, _chunks(stream, counted is not None)):
        yield from reader.feed(chunk)
        if reader.error is not None:
            raise CaptureError(reader.error, reader.header_read)
        consumed += len(chunk)
        if progress is not None:
            progress(counted.consumed if counted is not None else consumed)
    if not reader.finish():
        raise CaptureError(str(reader.error), reader.header_read)


def _chain(first: bytes, rest: Iterator[bytes]) -> Iterator[bytes]:
    yield first
    yield from rest


_last_second: List[Any] = [None, None]


def iso_time(seconds: Optional[int], microseconds: int) -> Optional[str]:
    """ISO 8601 in UTC, as ``datetime.isoformat`` writes it; None if unknown
    or out of datetime's range."""
    if seconds is None:
        return None
    if _last_second[0] != seconds:  # captures hold many packets per second
        try:
            _last_second[:] = [seconds, datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)]
        except (OverflowError, OSError, ValueError):
            return None
    moment: datetime.datetime = _last_second[1]
    return (moment.replace(microsecond=microseconds) if microseconds else moment).isoformat()


def row_dict(row: Row, file: str) -> Dict[str, Any]:
    """A row as ``velk inspect`` writes it (without the preset)."""
    d: Dict[str, Any] = {"file": file, "time": iso_time(row[0], row[1])}
    d.update(zip(ROW_FIELDS, row[2:12]))
    return d


def ja3(raw: bytes) -> str:
    """The published JA3 of a ClientHello (a TLS record or the bare
    message): the hello's own legacy version and point formats, GREASE left
    out. ``Fingerprint.ja3_string()`` keeps the record's fixed rules."""
    return _capture.ja3(bytes(raw))


def ja3_hash(raw: bytes) -> str:
    """The MD5 of ``ja3(raw)``, as JA3 tools print it."""
    import hashlib
    return hashlib.md5(ja3(raw).encode()).hexdigest()
