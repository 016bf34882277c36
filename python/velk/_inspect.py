"""``velk inspect``: one row per ClientHello found in captures and raw
files, read by the native capture engine.

Exit status: 0 when every input was read whole; 1 when some input could not
be read at all (missing, not a capture, a damaged file header) or the output
failed; 3 (``EXIT_PARTLY_READ``) when every input was a capture but some were
damaged or cut short after their header: their rows up to the damage are
written and a one-line warning names each; 141 when the reader of standard
output went away (``velk inspect ... | head``), quietly; 130 on Ctrl-C.
Usage errors are argparse's 2. Other inputs are read on after a failed one."""
import argparse
import collections
import csv
import json
import os
import sys
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple

from . import presets
from ._capture_files import CaptureError, Row, expand, row_dict, rows

EXIT_OK, EXIT_FAILED, EXIT_PARTLY_READ, EXIT_INTERRUPTED, EXIT_OUTPUT_CLOSED = 0, 1, 3, 130, 141
FORMATS = ("table", "json", "csv", "parquet")
COLUMNS = ("file", "time", "src", "dst", "sni", "alpn", "ja3", "ja3_hash", "ja4", "ja4_r", "ja3_record", "ja4_record",
           "preset")
TABLE_COLUMNS = ("file", "src", "dst", "sni", "ja4", "preset")
DEFAULT_ROW_GROUP = 100_000


class OutputClosed(Exception):
    """The reader of the output went away."""


class OutputFailed(Exception):
    """Writing the output failed (disk full, ...)."""


def quoted(path: str) -> str:
    """A path on one line: quotes, and escapes for newlines and the like."""
    return repr(path)


def preset_by_ja4() -> Dict[str, str]:
    found: Dict[str, str] = {}
    for name in presets.names():  # oldest first: the newest version wins
        found[presets.info(name)["capture"]["ja4"]] = name
    return found


# -- outputs

class Output:
    """Where rows go; errors of the output never look like the input's."""

    def __init__(self, out: TextIO, name: str) -> None:
        self.out, self.name = out, name

    def write(self, row: Dict[str, Any]) -> None:
        self._guard(self._write, row)

    def close(self) -> None:
        self._guard(self._close)

    def flush(self) -> None:
        self._guard(self.out.flush)

    def _guard(self, f: Callable[..., Any], *args: Any) -> None:
        try:
            f(*args)
        except BrokenPipeError:
            raise OutputClosed() from None
        except OSError as e:
            raise OutputFailed(f"{quoted(self.name)}: {e.strerror or e}") from None

    def _write(self, row: Dict[str, Any]) -> None:
        raise NotImplementedError

    def _close(self) -> None:
        self.out.flush()


class TextOutput(Output):
    def write_line(self, line: str) -> None:
        self._guard(self.out.write, line + "\n")


class TableOutput(Output):
    def _write(self, row: Dict[str, Any]) -> None:
        self.out.write("  ".join(str(row[c]) if row.get(c) is not None else "-" for c in TABLE_COLUMNS) + "\n")


class JsonOutput(Output):
    def _write(self, row: Dict[str, Any]) -> None:
        self.out.write(json.dumps(row) + "\n")

    def write_line(self, line: str) -> None:
        try:
            self.out.write(line)
        except BrokenPipeError:
            raise OutputClosed() from None
        except OSError as e:
            raise OutputFailed(f"{quoted(self.name)}: {e.strerror or e}") from None


class CsvOutput(Output):
    """alpn as its values joined with commas; no value as an empty field."""

    def __init__(self, out: TextIO, name: str) -> None:
        super().__init__(out, name)
        self.writer = csv.writer(out)
        self._guard(self.writer.writerow, COLUMNS)

    def _write(self, row: Dict[str, Any]) -> None:
        self.writer.writerow([",".join(row["alpn"]) if c == "alpn" else row[c] for c in COLUMNS])


def parquet_schema() -> Any:
    import pyarrow as pa  # type: ignore[import-not-found,import-untyped,unused-ignore]
    text = pa.string()
    fields = [(c, pa.list_(text) if c == "alpn" else text) for c in COLUMNS]
    return pa.schema(fields)


class ParquetOutput(Output):
    """One row group per |row_group| rows, written as they fill."""

    def __init__(self, path: str, row_group: int) -> None:
        import pyarrow.parquet as pq  # type: ignore[import-not-found,import-untyped,unused-ignore]
        super().__init__(sys.stdout, path)
        self.schema, self.row_group = parquet_schema(), row_group
        self.columns: Dict[str, List[Any]] = {c: [] for c in COLUMNS}
        self.writer = None
        self._guard(self._open, pq, path)

    def _open(self, pq: Any, path: str) -> None:
        self.writer = pq.ParquetWriter(path, self.schema)

    def _write(self, row: Dict[str, Any]) -> None:
        for c in COLUMNS:
            self.columns[c].append(row[c])
        if len(self.columns["ja4"]) >= self.row_group:
            self._flush()

    def _flush(self) -> None:
        import pyarrow as pa
        if self.columns["ja4"] and self.writer is not None:
            table = pa.table(self.columns, schema=self.schema)
            self.writer.write_table(table, row_group_size=self.row_group)
            self.columns = {c: [] for c in COLUMNS}

    def _close(self) -> None:
        self._flush()
        if self.writer is not None:
            self.writer.close()


# -- progress

class Progress:
    """One line on a terminal's stderr, redrawn at most five times a second."""

    def __init__(self, stream: TextIO, enabled: bool) -> None:
        self.stream, self.enabled, self.last, self.shown = stream, enabled, 0.0, False
        self.path, self.total, self.hellos = "", 0, 0

    def start(self, path: str) -> None:
        self.path = path
        try:
            self.total = os.path.getsize(path) if path != "-" and os.path.isfile(path) else 0
        except OSError:
            self.total = 0

    def update(self, consumed: int) -> None:
        now = time.monotonic()
        if not self.enabled or now - self.last < 0.2:
            return
        self.last = now
        share = f" {100 * consumed / self.total:5.1f}%" if self.total else ""
        width = 24
        bar = ""
        if self.total:
            filled = min(width, int(width * consumed / self.total))
            bar = " [" + "#" * filled + "." * (width - filled) + "]"
        line = f"velk: {self.path[-40:]}{bar}{share} {consumed / 1e6:,.1f} MB, {self.hellos:,} ClientHellos"
        self.stream.write("\r" + line[:200] + "\x1b[K")
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


# -- the command

def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("files", nargs="+", help="captures (.pcap, .pcapng, also .gz/.zst), raw ClientHellos, "
                   "directories (read recursively) or - for standard input")
    p.add_argument("--fields", action="store_true", help="add the record with names for code points (with --json)")
    p.add_argument("--format", choices=FORMATS, help="output format (default: table, or json with --json, or "
                   "told by the --output file's extension)")
    p.add_argument("--output", "-o", metavar="PATH", help="write the rows to PATH instead of standard output")
    p.add_argument("--row-group-size", type=int, default=DEFAULT_ROW_GROUP, metavar="N",
                   help=f"rows per Parquet row group (default {DEFAULT_ROW_GROUP})")
    p.add_argument("--summary", action="store_true", help="print the most seen JA4s with their counts and presets "
                   "(rows are then written only with --output)")
    p.add_argument("--top", type=int, default=20, metavar="N", help="JA4s in the summary (default 20)")
    p.add_argument("--no-progress", action="store_true", help="no progress line on a terminal's stderr")
    p.add_argument("--scheduler", metavar="ADDRESS", help="run on a Dask distributed scheduler (needs --output "
                   "with Parquet)")
    p.add_argument("--workers", type=int, metavar="N", help="run on a local Dask cluster of N workers (needs "
                   "--output with Parquet)")


def output_format(args: argparse.Namespace) -> str:
    if args.format:
        return str(args.format)
    if args.output:
        ext = os.path.splitext(args.output)[1].lower()
        found = {".parquet": "parquet", ".csv": "csv", ".json": "json", ".jsonl": "json", ".ndjson": "json"}.get(ext)
        if found:
            return found
    return "json" if args.json else "table"


class UsageError(Exception):
    pass


def open_output(args: argparse.Namespace, fmt: str, stdout: TextIO) -> Tuple[Optional[Output], Optional[TextIO]]:
    """The row output, and the file opened for it (to close)."""
    if args.summary and not args.output:
        return None, None
    if fmt == "parquet":
        if not args.output:
            raise UsageError("Parquet output needs --output PATH")
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise UsageError("Parquet output needs pyarrow (pip install 'velk[analysis]')") from None
        return ParquetOutput(args.output, max(1, args.row_group_size)), None
    handle: Optional[TextIO] = None
    out = stdout
    if args.output:
        try:
            handle = out = open(args.output, "w", newline="" if fmt == "csv" else None, encoding="utf-8")
        except OSError as e:
            raise OutputFailed(f"{quoted(args.output)}: {e.strerror or e}") from None
    kind = {"table": TableOutput, "json": JsonOutput, "csv": CsvOutput}[fmt]
    return kind(out, args.output or "<stdout>"), handle


class Summary:
    def __init__(self) -> None:
        self.counts: collections.Counter[str] = collections.Counter()
        self.presets: Dict[str, Optional[str]] = {}

    def add(self, row: Dict[str, Any]) -> None:
        self.counts[row["ja4"]] += 1
        self.presets[row["ja4"]] = row["preset"]

    def lines(self, top: int, as_json: bool) -> Iterator[str]:
        total = sum(self.counts.values())
        if not as_json:
            yield f"{total} ClientHellos, {len(self.counts)} distinct JA4s"
        for ja4, count in sorted(self.counts.items(), key=lambda item: (-item[1], item[0]))[:top]:
            preset = self.presets[ja4]
            if as_json:
                yield json.dumps({"ja4": ja4, "count": count, "preset": preset})
            else:
                yield f"{count:>10}  {ja4}  {preset or '-'}"


def _guarded(path: str, items: Iterator[Row], on_error: Callable[[str, str], None],
             on_partly: Callable[[str, str, int], None]) -> Iterator[Row]:
    """|items| of one input; its failure reported, never raised."""
    found = 0
    try:
        for item in items:
            found += 1
            yield item
    except CaptureError as e:
        if e.partly:
            on_partly(path, str(e), found)
        else:
            on_error(path, str(e))
    except OSError as e:
        on_error(path, e.strerror or str(e))


def full_rows(paths: Sequence[str], on_error: Callable[[str, str], None], on_partly: Callable[[str, str, int], None],
              progress: Optional[Progress] = None, fields: bool = False,
              limits: Optional[Dict[str, int]] = None) -> Iterator[Dict[str, Any]]:
    """The rows of ``velk inspect`` over |paths|, in order: inputs that
    fail are reported through the callbacks and the next ones read."""
    match = preset_by_ja4()
    named: Optional[Callable[[bytes], Any]] = None
    if fields:
        import _velk

        from ._names import named_record

        def named(raw: bytes) -> Any:
            return named_record(_velk.Fingerprint.from_capture(raw).to_dict())
    for path in expand(list(paths), on_error):
        if progress is not None:
            progress.start(path)
        update = progress.update if progress is not None else None
        for item in _guarded(path, rows(path, update, limits), on_error, on_partly):
            row = row_dict(item, path)
            row["preset"] = match.get(row["ja4"])
            if named is not None:
                row["fields"] = named(item[12])
            if progress is not None:
                progress.hellos += 1
            yield row


def json_lines(paths: Sequence[str], on_error: Callable[[str, str], None],
               on_partly: Callable[[str, str, int], None],
               progress: Optional[Progress] = None) -> Iterator[Tuple[str, Optional[str], str]]:
    """(ja4, preset, JSON line) for every row of ``full_rows``, the same
    text json.dumps writes for it, with the engine writing the members."""
    match = preset_by_ja4()
    presets_json = {ja4: json.dumps(name) for ja4, name in match.items()}
    for path in expand(list(paths), on_error):
        if progress is not None:
            progress.start(path)
        update = progress.update if progress is not None else None
        head = '{"file": ' + json.dumps(path) + ", "
        for ja4, members in _guarded(path, rows(path, update, None, as_json=True), on_error, on_partly):
            if progress is not None:
                progress.hellos += 1
            yield ja4, match.get(ja4), head + members + ', "preset": ' + presets_json.get(ja4, "null") + "}\n"


def run(args: argparse.Namespace, stdout: TextIO, stderr: TextIO) -> int:
    fmt = output_format(args)
    status = {"failed": False, "partly": False}
    progress = Progress(stderr, not args.no_progress and stderr.isatty())

    def say(line: str) -> None:
        progress.clear()
        stderr.write(line + "\n")
        stderr.flush()

    def on_error(path: str, message: str) -> None:
        status["failed"] = True
        say(f"velk: {quoted(path)}: {message}")

    def on_partly(path: str, message: str, found: int) -> None:
        status["partly"] = True
        say(f"velk: {quoted(path)}: {message}; partly read: {found} ClientHellos before it")

    try:
        if args.fields and fmt != "json":
            raise UsageError("--fields adds the named record to JSON rows: use --json --fields")
        if args.scheduler or args.workers:
            return _run_distributed(args, fmt, on_error, on_partly, status, stdout)
        output, handle = open_output(args, fmt, stdout)
    except UsageError as e:
        say(f"velk: {e}")
        return 2
    except OutputFailed as e:
        say(f"velk: {e}")
        return EXIT_FAILED
    summary = Summary() if args.summary else None
    live = "-" in args.files  # a live capture on stdin: each row as soon as it is known
    try:
        try:
            if isinstance(output, JsonOutput) and not args.fields:
                for ja4, preset, line in json_lines(args.files, on_error, on_partly, progress):
                    if summary is not None:
                        summary.add({"ja4": ja4, "preset": preset})
                    output.write_line(line)
                    if live:
                        output.flush()
            else:
                for row in full_rows(args.files, on_error, on_partly, progress, args.fields):
                    if summary is not None:
                        summary.add(row)
                    if output is not None:
                        output.write(row)
                        if live:
                            output.flush()
            progress.clear()
            if output is not None:
                output.close()
            if summary is not None:
                summary_out = TextOutput(stdout, "<stdout>")
                for line in summary.lines(args.top, fmt == "json"):
                    summary_out.write_line(line)
                summary_out.close()
        finally:
            if handle is not None:
                Output(handle, args.output)._guard(handle.close)
    except OutputClosed:
        progress.clear()
        _silence_stdout()
        return EXIT_OUTPUT_CLOSED
    except OutputFailed as e:
        say(f"velk: {e}")
        return EXIT_FAILED
    except KeyboardInterrupt:  # Ctrl-C on a long or live input: what was written stays
        progress.clear()
        return EXIT_INTERRUPTED
    return EXIT_FAILED if status["failed"] else EXIT_PARTLY_READ if status["partly"] else EXIT_OK


def _silence_stdout() -> None:
    """Points stdout at /dev/null, so the interpreter's last flush of what
    is still buffered for the closed pipe says nothing."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def _run_distributed(args: argparse.Namespace, fmt: str, on_error: Callable[[str, str], None],
                     on_partly: Callable[[str, str, int], None], status: Dict[str, bool], stdout: TextIO) -> int:
    if fmt != "parquet" or not args.output:
        raise UsageError("--scheduler and --workers write a Parquet dataset: give --output DIRECTORY "
                         "and --format parquet")
    from .analysis import to_parquet
    try:
        written = to_parquet(args.files, args.output, scheduler=args.scheduler, workers=args.workers,
                                      on_error=on_error, on_partly=on_partly)
    except ImportError as e:
        raise UsageError(f"{e.name or e}: Dask runs need 'velk[analysis]' (dask[distributed], pyarrow)") from None
    except ValueError as e:  # standard input given: it cannot be sharded
        raise UsageError(str(e)) from None
    except OSError as e:  # the scheduler unreachable, or the dataset not writable
        where = f"scheduler {args.scheduler}" if args.scheduler else "local cluster"
        raise OutputFailed(f"{where}, dataset {quoted(args.output)}: {e.strerror or e}") from None
    if args.summary:
        counts = collections.Counter(written.get("ja4s", {}))
        summary = Summary()
        summary.counts = counts
        match = preset_by_ja4()
        summary.presets = {ja4: match.get(ja4) for ja4 in counts}
        for line in summary.lines(args.top, args.json):
            stdout.write(line + "\n")
    return EXIT_FAILED if status["failed"] else EXIT_PARTLY_READ if status["partly"] else EXIT_OK
