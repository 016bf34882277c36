"""Reads LeakSanitizer or valgrind memcheck logs and reports the leaks (and,
from memcheck, the memory errors) that involve our code.

The interpreter keeps interned objects, caches and module state alive until
the process ends, and the tools the tests run (openssl, curl) free little on
exit; their leaks are not ours. A report is ours when a frame of its stack is
in _velk (its file or the velk namespace). Of memcheck's leaks only the
definitely lost ones count: the interpreter reaches the rest.

usage: leaks_of_ours.py LOG...    exit 1 when any report is ours
"""
import re
import sys

SANITIZER_LEAK = re.compile(r"^(Direct|Indirect) leak of \d+ byte", re.M)
MEMCHECK_PREFIX = re.compile(r"^==\d+== ?", re.M)
MEMCHECK_REPORT = re.compile(
    r"^(\S+ bytes in \S+ blocks are definitely lost"
    r"|Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised"
    r"|Syscall param|Source and destination overlap)")


def sanitizer_reports(text):
    starts = [m.start() for m in SANITIZER_LEAK.finditer(text)] + [len(text)]
    return [text[a:b].split("\n\n")[0] for a, b in zip(starts, starts[1:])]


def memcheck_reports(text):
    blocks = MEMCHECK_PREFIX.sub("", text).split("\n\n")
    return [b.strip() for b in blocks if MEMCHECK_REPORT.match(b.strip())]


def is_ours(report):
    return "_velk" in report or "velk::" in report


def main(paths):
    ours = []
    total = 0
    for path in paths:
        with open(path, errors="replace") as f:
            text = f.read()
        reports = memcheck_reports(text) if "Memcheck, a memory error detector" in text else sanitizer_reports(text)
        total += len(reports)
        ours += [r for r in reports if is_ours(r)]
    for report in ours:
        print(report, end="\n\n")
    print(f"reports: {total}, {len(ours)} from our code")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
