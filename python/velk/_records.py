"""Fingerprint records as data: ``fingerprint_from_dict`` inverts
``Fingerprint.to_dict()`` exactly, and the JSON form (bytes as hex) stores a
record in a file."""
import json
from typing import Any, Dict, Union

import _velk

_FIELDS = ("alpn", "alps", "alps_use_new_codepoint", "cipher_suites", "compress_certificate", "ech",
           "extensions_order", "grease", "key_shares", "padding", "permute_extensions", "record_size_limit",
           "signature_algorithms", "supported_groups")


def fingerprint_from_dict(d: Dict[str, Any]) -> _velk.Fingerprint:
    """The record whose ``to_dict()`` equals ``d`` (all fourteen keys)."""
    missing = [key for key in _FIELDS if key not in d]
    unknown = [key for key in d if key not in _FIELDS]
    if missing or unknown:
        raise ValueError(f"a fingerprint dict has exactly the keys {list(_FIELDS)}; "
                         f"missing {missing}, unknown {unknown}")
    if d["permute_extensions"] is not True:
        raise ValueError("permute_extensions is true in every velk record")
    fields = {key: d[key] for key in _FIELDS if key != "permute_extensions"}
    ech = fields["ech"]
    if ech == "off":
        fields["ech"] = None
    elif ech == "grease":
        fields["ech"] = True
    elif not isinstance(ech, (bytes, bytearray)):
        raise ValueError("ech is 'off', 'grease' or the bytes of an ECHConfigList")
    return _velk.Fingerprint(**fields)


def fingerprint_to_json_dict(fp: _velk.Fingerprint) -> Dict[str, Any]:
    """``to_dict()`` with the ECHConfigList bytes, if any, as {"config": hex}."""
    d = fp.to_dict()
    if isinstance(d["ech"], bytes):
        d["ech"] = {"config": d["ech"].hex()}
    return d


def fingerprint_from_json_dict(d: Dict[str, Any]) -> _velk.Fingerprint:
    d = dict(d)
    if isinstance(d.get("ech"), dict):
        d["ech"] = bytes.fromhex(d["ech"]["config"])
    return fingerprint_from_dict(d)


def fingerprint_to_json(fp: _velk.Fingerprint) -> str:
    """The record as JSON text (``to_dict()``, an ECHConfigList as hex), for
    a file; ``fingerprint_from_json`` reads it back.

        text = velk.fingerprint_to_json(velk.presets.get("chromium"))
    """
    return json.dumps(fingerprint_to_json_dict(fp), indent=1)


def fingerprint_from_json(text: Union[str, bytes]) -> _velk.Fingerprint:
    """The record that ``fingerprint_to_json`` wrote.

        fp = velk.fingerprint_from_json(open("chromium.json").read())
    """
    return fingerprint_from_json_dict(json.loads(text))
