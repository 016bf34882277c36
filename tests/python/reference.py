"""A straightforward pure-Python ClientHello reader, JA3 and JA4.

Written independently of the extension from the published definitions, to
cross-check it in tests and to serve as the baseline in the benchmark. It
handles well-formed records only.
"""
import hashlib
import struct


def is_grease(v):
    return (v >> 8) == (v & 0xFF) and (v & 0x0F) == 0x0A


def _u16_list(data):
    return [struct.unpack_from(">H", data, i)[0] for i in range(0, len(data) - 1, 2)]


def _protocols(body):
    (n,) = struct.unpack_from(">H", body, 0)
    data, out, i = body[2 : 2 + n], [], 0
    while i < len(data):
        ln = data[i]
        out.append(data[i + 1 : i + 1 + ln].decode("utf-8", "replace"))
        i += 1 + ln
    return out


def parse(raw):
    """Returns a dict shaped like Fingerprint.to_dict()."""
    body = raw[5 : 5 + int.from_bytes(raw[3:5], "big")]
    hello = body[4 : 4 + int.from_bytes(body[1:4], "big")]
    i = 2 + 32
    i += 1 + hello[i]
    (n,) = struct.unpack_from(">H", hello, i)
    ciphers = [c for c in _u16_list(hello[i + 2 : i + 2 + n]) if not is_grease(c)]
    i += 2 + n
    i += 1 + hello[i]
    fp = {
        "alpn": [], "alps": [], "alps_use_new_codepoint": True, "cipher_suites": ciphers,
        "compress_certificate": [], "ech": "off", "extensions_order": [], "grease": False,
        "key_shares": [], "padding": None, "permute_extensions": True, "record_size_limit": None,
        "signature_algorithms": [], "supported_groups": [],
    }
    if i >= len(hello):
        return fp
    (n,) = struct.unpack_from(">H", hello, i)
    exts, j = hello[i + 2 : i + 2 + n], 0
    while j < len(exts):
        typ, ln = struct.unpack_from(">HH", exts, j)
        ext = exts[j + 4 : j + 4 + ln]
        j += 4 + ln
        if is_grease(typ):
            fp["extensions_order"].append(0xFFFE)
            fp["grease"] = True
            continue
        fp["extensions_order"].append(typ)
        if typ in (10, 13):
            (m,) = struct.unpack_from(">H", ext, 0)
            key = "supported_groups" if typ == 10 else "signature_algorithms"
            fp[key] += [v for v in _u16_list(ext[2 : 2 + m]) if not is_grease(v)]
        elif typ == 16:
            fp["alpn"] += _protocols(ext)
        elif typ in (17513, 17613):
            fp["alps"] += _protocols(ext)
            fp["alps_use_new_codepoint"] = typ == 17613
        elif typ == 21:
            fp["padding"] = ln
        elif typ == 27:
            names = {1: "zlib", 2: "brotli", 3: "zstd"}
            fp["compress_certificate"] += [names[v] for v in _u16_list(ext[1 : 1 + ext[0]]) if v in names]
        elif typ == 28:
            (fp["record_size_limit"],) = struct.unpack_from(">H", ext, 0)
        elif typ == 51:
            (m,) = struct.unpack_from(">H", ext, 0)
            shares, k = ext[2 : 2 + m], 0
            while k < len(shares):
                group, kl = struct.unpack_from(">HH", shares, k)
                if not is_grease(group):
                    fp["key_shares"].append(group)
                k += 4 + kl
        elif typ == 0xFE0D:
            fp["ech"] = "grease"
    return fp


def _clean(values):
    return [v for v in values if v != 0xFFFE and not is_grease(v)]


def ja3_string(fp):
    ext = fp["extensions_order"]
    fields = [
        "771",
        "-".join(map(str, _clean(fp["cipher_suites"]))),
        "-".join(map(str, _clean(ext))),
        "-".join(map(str, _clean(fp["supported_groups"]))),
        "0" if 11 in ext else "",
    ]
    return ",".join(fields)


def ja4(fp):
    ciphers = [v for v in fp["cipher_suites"] if not is_grease(v)]
    exts = _clean(fp["extensions_order"])
    sigs = [v for v in fp["signature_algorithms"] if not is_grease(v)]
    alpn = fp["alpn"][0].encode() if fp["alpn"] else b""
    if alpn:
        first, last = chr(alpn[0]), chr(alpn[-1])
        pick = lambda c: c if c.isascii() and c.isalnum() else "0"
        alpn_chars = pick(first) + pick(last)
    else:
        alpn_chars = "00"
    a = "t%sd%02d%02d%s" % ("13" if 43 in fp["extensions_order"] else "12",
                            min(len(ciphers), 99), min(len(exts), 99), alpn_chars)
    b_text = ",".join("%04x" % c for c in sorted(ciphers))
    c_text = ",".join("%04x" % e for e in sorted(e for e in exts if e not in (0, 16)))
    c_text += "_" + ",".join("%04x" % s for s in sigs)
    digest = lambda t: hashlib.sha256(t.encode()).hexdigest()[:12]
    return "%s_%s_%s" % (a, digest(b_text), digest(c_text))
