#!/usr/bin/env python3
"""Reads raw ClientHello captures and prints each one's fields, JA3 and JA4.

usage: analyze_captures.py FILE...
"""
import sys

import _velk

GROUP_NAMES = {
    0x0017: "P-256", 0x0018: "P-384", 0x0019: "P-521", 0x001D: "X25519", 0x001E: "X448",
    0x0100: "ffdhe2048", 0x0101: "ffdhe3072", 0x0102: "ffdhe4096", 0x0103: "ffdhe6144",
    0x0104: "ffdhe8192", 0x11EC: "X25519MLKEM768", 0x6399: "X25519Kyber768Draft00",
    0xFE32: "P256Kyber768Draft00", 0x0202: "MLKEM1024",
}


def groups(values):
    return ", ".join(GROUP_NAMES.get(v, "0x%04x" % v) for v in values) or "-"


def hex_list(values):
    return " ".join("%04x" % v for v in values) or "-"


def describe(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        fp = _velk.Fingerprint.from_capture(raw)
    except ValueError as e:
        print(f"{path}: {e}")
        return False
    d = fp.to_dict()
    exts = ["GREASE" if e == 0xFFFE else str(e) for e in d["extensions_order"]]
    print(f"{path} ({len(raw)} bytes)")
    print(f"  cipher suites        {hex_list(d['cipher_suites'])}")
    print(f"  extensions           {' '.join(exts) or '-'}")
    print(f"  supported groups     {groups(d['supported_groups'])}")
    print(f"  key shares           {groups(d['key_shares'])}")
    print(f"  signature algorithms {hex_list(d['signature_algorithms'])}")
    print(f"  ALPN                 {', '.join(d['alpn']) or '-'}")
    if d["alps"]:
        print(f"  ALPS                 {', '.join(d['alps'])}")
    print(f"  cert compression     {', '.join(d['compress_certificate']) or '-'}")
    print(f"  GREASE {d['grease']}  ECH {d['ech']}  padding {d['padding']}  record_size_limit {d['record_size_limit']}")
    print(f"  JA3  {fp.ja3_hash()}  {fp.ja3_string()}")
    print(f"  JA4  {fp.ja4_string()}")
    return True


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    print(f"_velk with {_velk.BORINGSSL_VERSION}, JA4 {_velk.JA4_SPEC_VERSION}\n")
    ok = all([describe(p) for p in paths])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
