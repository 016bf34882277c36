"""Reads LeakSanitizer logs and reports the leaks that involve our code.

The interpreter keeps interned objects, caches and module state alive until
the process ends, and the tools the tests run (openssl, curl) free little on
exit; their leaks are not ours. A leak is ours when a frame of its
allocation stack is in _velk (its file or the velk namespace).

usage: leaks_of_ours.py LOG...    exit 1 when any leak is ours
"""
import re
import sys

BLOCK = re.compile(r"^(Direct|Indirect) leak of \d+ byte", re.M)


def leak_blocks(text):
    starts = [m.start() for m in BLOCK.finditer(text)] + [len(text)]
    return [text[a:b] for a, b in zip(starts, starts[1:])]


def is_ours(block):
    return "_velk" in block or "velk::" in block


def main(paths):
    ours = []
    total = 0
    for path in paths:
        with open(path, errors="replace") as f:
            blocks = leak_blocks(f.read())
        total += len(blocks)
        ours += [b.split("\n\n")[0] for b in blocks if is_ours(b)]
    for block in ours:
        print(block, end="\n\n")
    print(f"leaks: {total} reported, {len(ours)} from our code")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
