"""What of a ClientHello record velk can send: ``shape(fp)`` returns the
record the engine sends as asked and the list of differences, each with its
reason, so that a user knows what a capture reproduces before connecting.
``shape(fp, exact)`` does the same for a record sent in its exact form
(``ExactHello``, as presets send it)."""
from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple

import _velk

from ._exact import ExactHello
from ._records import fingerprint_from_dict

GREASE = 0xFFFE  # how records write any GREASE extension
TLS13_CIPHERS = [0x1301, 0x1302, 0x1303]  # always offered, in BoringSSL's order
TLS12_CIPHERS = {0x002F, 0x0035, 0x009C, 0x009D, 0xC009, 0xC00A, 0xC013, 0xC014, 0xC02B, 0xC02C, 0xC02F, 0xC030,
                 0xCCA8, 0xCCA9}
GROUPS = {0x0017, 0x0018, 0x0019, 0x001D, 0x11EC, 0x6399}
SIGNATURE_SCHEMES = {0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807}
# What the exact form adds: the TLS 1.3 suites in the record's order, any
# advertised group (finite-field ones are advertised without a key share),
# the ML-DSA schemes BoringSSL verifies.
EXACT_SIGNATURE_SCHEMES = SIGNATURE_SCHEMES | {0x0904, 0x0905, 0x0906}
RECORD_SIZE_LIMIT, DELEGATED_CREDENTIALS, TRUST_ANCHORS = 28, 34, 0xCA34
# Extensions a velk client always sends (server_name when a host name is
# given), and those it sends when the record asks for them.
ALWAYS_SENT = {0, 10, 11, 13, 23, 35, 43, 45, 51, 65281}
SENT_WHEN_LISTED = {5, 18}
PADDING = 21

_REASONS: Dict[Tuple[str, int], str] = {
    ("cipher_suites", 0x00FF): "the renegotiation SCSV: BoringSSL sends the renegotiation_info extension instead",
    ("supported_groups", 0x001E): "BoringSSL has no X448",
    ("signature_algorithms", 0x0808): "BoringSSL has no Ed448",
    ("extensions_order", 22): "encrypt_then_mac: BoringSSL does not implement it",
    ("extensions_order", 28): "record_size_limit: sent only in the exact form (presets)",
    ("extensions_order", 34): "delegated_credentials: offered only in the exact form (presets)",
    ("extensions_order", 49): "post_handshake_auth: BoringSSL does not implement it",
    ("extensions_order", 50): "signature_algorithms_cert: BoringSSL does not send it",
    ("extensions_order", 0xCA34): "trust_anchors: sent only in the exact form (presets)",
    ("extensions_order", 65281): "renegotiation_info: BoringSSL always sends it",
    ("extensions_order", 35): "session_ticket: BoringSSL always sends it",
    ("extensions_order", 23): "extended_master_secret: BoringSSL always sends it",
    ("extensions_order", 11): "ec_point_formats: BoringSSL always sends it",
}
_FIELD_NAMES = {"cipher_suites": "cipher suite", "supported_groups": "group", "key_shares": "key share",
                "signature_algorithms": "signature scheme", "extensions_order": "extension"}


class Difference(NamedTuple):
    """One way in which what velk sends differs from the record it was given."""
    field: str  # the record's field
    value: Optional[int]  # the code point, where there is one
    change: str  # "left out", "added", "reordered", "permuted" or "decided by BoringSSL"
    reason: str

    def __str__(self) -> str:
        what = _FIELD_NAMES.get(self.field, self.field)
        value = "" if self.value is None else f" 0x{self.value:04x}"
        return f"{what}{value} {self.change}: {self.reason}"


def _reason(field: str, value: int) -> str:
    if field == "supported_groups" and 0x0100 <= value <= 0x01FF:
        return "finite-field groups: advertised only in the exact form (presets)"
    if field == "signature_algorithms" and 0x0904 <= value <= 0x0906:
        return "ML-DSA: sent only in the exact form (presets)"
    kind = _FIELD_NAMES.get(field, field)
    return _REASONS.get((field, value), f"BoringSSL does not offer this {kind}")


def _keep(field: str, values: List[int], allowed: Set[int], out: List[Difference]) -> List[int]:
    kept = []
    for value in values:
        if value in allowed:
            kept.append(value)
        elif not any(d.field == field and d.value == value for d in out):
            out.append(Difference(field, value, "left out", _reason(field, value)))
    return kept


def _ciphers(values: List[int], out: List[Difference], exact: bool = False) -> List[int]:
    if not values:
        return values
    if exact:  # the TLS 1.3 suites as listed, each once
        tls13 = [c for i, c in enumerate(values) if c in TLS13_CIPHERS and c not in values[:i]]
        rest = _keep("cipher_suites", [c for c in values if c not in TLS13_CIPHERS], TLS12_CIPHERS, out)
        for c in values:
            if 0x1300 <= c <= 0x13FF and c not in TLS13_CIPHERS:
                _keep("cipher_suites", [c], set(), out)
        return tls13 + rest
    tls13 = [c for c in values if c in TLS13_CIPHERS]
    for cipher in TLS13_CIPHERS:
        if cipher not in tls13:
            out.append(Difference("cipher_suites", cipher, "added", "BoringSSL always offers the three TLS 1.3 suites"))
    if tls13 != [c for c in TLS13_CIPHERS if c in tls13]:
        out.append(Difference("cipher_suites", None, "reordered", "BoringSSL offers the TLS 1.3 suites in its own order"))
    return TLS13_CIPHERS + _keep("cipher_suites", [c for c in values if c not in TLS13_CIPHERS], TLS12_CIPHERS, out)


def _sent_extensions(d: Dict[str, Any], exact: Optional[ExactHello] = None) -> Set[int]:
    listed: Set[int] = set(d["extensions_order"])
    sent = ALWAYS_SENT | (SENT_WHEN_LISTED & listed)
    if exact is not None:
        if d["record_size_limit"] is not None:
            sent.add(RECORD_SIZE_LIMIT)
        if exact.delegated_credentials:
            sent.add(DELEGATED_CREDENTIALS)
        if exact.trust_anchors is not None:
            sent.add(TRUST_ANCHORS)
    if d["alpn"]:
        sent.add(16)
    if d["compress_certificate"]:
        sent.add(27)
    if d["alps"]:
        sent.add(17613 if d["alps_use_new_codepoint"] else 17513)
    if d["ech"] != "off":
        sent.add(0xFE0D)
    if d["grease"]:
        sent.add(GREASE)
    return sent


def _extensions(d: Dict[str, Any], out: List[Difference], exact: Optional[ExactHello] = None) -> List[int]:
    listed: List[int] = list(d["extensions_order"])
    if not listed:
        return listed  # velk chooses the extensions: nothing to compare
    sent = _sent_extensions(d, exact)
    for ext in sorted(sent - set(listed)):
        out.append(Difference("extensions_order", ext, "added",
                              _REASONS.get(("extensions_order", ext), "BoringSSL always sends it")))
    kept = []
    for ext in listed:
        if ext == PADDING:
            if exact is None or not exact.padding:
                out.append(Difference("extensions_order", PADDING, "decided by BoringSSL",
                                      "padding: BoringSSL pads a ClientHello by its size" if exact is None else
                                      "padding: this exact form sends none"))
                continue
            kept.append(ext)
            continue
        if ext in sent:
            kept.append(ext)
        else:
            out.append(Difference("extensions_order", ext, "left out", _reason("extensions_order", ext)))
    if exact is None:
        out.append(Difference("extensions_order", None, "permuted",
                              "BoringSSL puts the extensions in a random order on every connection"))
    elif exact.permute_extensions:
        out.append(Difference("extensions_order", None, "permuted",
                              "a random order on every connection, as chromium (BoringSSL) does"))
    return kept


def shape(fp: _velk.Fingerprint, exact: Optional[ExactHello] = None) -> Tuple[_velk.Fingerprint, List[Difference]]:
    """The record velk sends for ``fp``, and how it differs from ``fp``:
    code points BoringSSL does not offer are left out, extensions it always
    sends are added, padding is BoringSSL's, the extensions are permuted.
    With ``exact`` (the exact form a preset switches on), what that form
    sends is kept: the extension order, TLS 1.3 suite order, finite-field
    groups, ML-DSA, record_size_limit, delegated_credentials, trust_anchors,
    padding as the browser does it; the rest is reported the same way."""
    d = fp.to_dict()
    out: List[Difference] = []
    d["cipher_suites"] = _ciphers(d["cipher_suites"], out, exact is not None)
    groups = d["supported_groups"]
    if exact is None:
        d["supported_groups"] = _keep("supported_groups", groups, GROUPS, out)
    d["key_shares"] = _keep("key_shares", d["key_shares"], (set(groups) & GROUPS) or GROUPS, out)
    schemes = SIGNATURE_SCHEMES if exact is None else EXACT_SIGNATURE_SCHEMES
    d["signature_algorithms"] = _keep("signature_algorithms", d["signature_algorithms"], schemes, out)
    d["extensions_order"] = _extensions(d, out, exact)
    if d["record_size_limit"] is not None and exact is None:
        out.append(Difference("record_size_limit", d["record_size_limit"], "left out",
                              "sent only in the exact form (presets)"))
        d["record_size_limit"] = None
    if exact is not None:
        return fingerprint_from_dict(d), out
    if d["padding"] is not None:
        if not any(x.field == "extensions_order" and x.value == PADDING for x in out):
            out.append(Difference("padding", d["padding"], "decided by BoringSSL",
                                  "BoringSSL pads a ClientHello by its size"))
        d["padding"] = None
    return fingerprint_from_dict(d), out
