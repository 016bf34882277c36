"""ClientHello records captured from real clients, shipped as data: one JSON
file per client and version with the record and its provenance (client,
version, platform, capture date, the capture's JA3 and JA4, what velk
cannot send ("left_out") and every remaining difference ("differences"), and
the JA4 a velk server observes from a velk client using it).
scripts/make_presets.py captures them again.

    velk.presets.names()              # ["chromium-156", "curl-7", ...]
    velk.presets.get("chromium")      # the newest chromium preset
    velk.presets.get("chromium-156")  # that version
"""
import functools
import json
import pathlib
import re
from typing import Any, Dict, List, Optional, Tuple

import _velk

from .._exact import ExactHello
from .._records import fingerprint_from_json_dict
from .._shape import shape

_DIRECTORY = pathlib.Path(__file__).resolve().parent


def _version_key(name: str) -> Tuple[int, ...]:
    return tuple(int(n) for n in re.findall(r"\d+", name))


def names() -> List[str]:
    """Every preset, by client and then version."""
    return list(_names())


@functools.lru_cache(maxsize=None)
def _names() -> Tuple[str, ...]:
    found = [path.stem for path in _DIRECTORY.glob("*.json")]
    return tuple(sorted(found, key=lambda n: (n.rsplit("-", 1)[0], _version_key(n))))


def _resolve(name: str) -> str:
    known = _names()
    if name in known:
        return name
    versions = [n for n in known if n.rsplit("-", 1)[0] == name]
    if not versions:
        raise KeyError(f"no preset named {name!r}; presets: {', '.join(known)}")
    return versions[-1]


def info(name: str) -> Dict[str, Any]:
    """The preset's file: record and provenance."""
    data: Dict[str, Any] = json.loads(_text(_resolve(name)))
    return data


@functools.lru_cache(maxsize=None)
def _text(resolved: str) -> str:
    return (_DIRECTORY / f"{resolved}.json").read_text(encoding="utf-8")


@functools.lru_cache(maxsize=None)
def _shared(resolved: str) -> Dict[str, Any]:
    data: Dict[str, Any] = json.loads(_text(resolved))
    return data


def shared_info(name: str) -> Dict[str, Any]:
    """info() read once and shared: for velk's own use, never changed."""
    return _shared(_resolve(name))


def captured(name: str) -> _velk.Fingerprint:
    """The record as the real client sent it."""
    return fingerprint_from_json_dict(shared_info(name)["record"])


def exact(name: str) -> Optional[ExactHello]:
    """The exact form a context using this preset sends its record in (the
    browsers' presets have one), or None."""
    found = shared_info(name).get("exact")
    return None if found is None else ExactHello.from_json_dict(found)


def get(name: str) -> _velk.Fingerprint:
    """The record a velk client sends for this preset: the capture, shaped
    to what velk can send in the preset's exact form, where it has one
    (``info(name)["differences"]`` says what differs)."""
    return shape(captured(name), exact(name))[0]
