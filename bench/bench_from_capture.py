#!/usr/bin/env python3
"""Fingerprint.from_capture(raw).ja4_string() against a straightforward
pure-Python parser plus hashlib computing the same JA4, side by side in one
run. Prints the time per call of each and the ratio."""
import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _velk  # noqa: E402
import reference  # noqa: E402


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    print(f"{'capture':28} {'bytes':>5} {'_velk µs':>9} {'python µs':>10} {'ratio':>7}")
    for name in ("clienthello-curl.bin", "clienthello-chromium.bin", "clienthello-openssl.bin"):
        path = ROOT / "tests" / "fixtures" / name
        if not path.exists():
            continue
        raw = path.read_bytes()
        ours = _velk.Fingerprint.from_capture(raw).ja4_string()
        theirs = reference.ja4(reference.parse(raw))
        assert ours == theirs, (ours, theirs)
        fast = per_call(lambda: _velk.Fingerprint.from_capture(raw).ja4_string(), 20000)
        slow = per_call(lambda: reference.ja4(reference.parse(raw)), 2000)
        print(f"{name:28} {len(raw):5} {fast * 1e6:9.2f} {slow * 1e6:10.2f} {slow / fast:6.1f}x")


if __name__ == "__main__":
    main()
