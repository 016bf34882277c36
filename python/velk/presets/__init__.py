"""ClientHello records captured from real clients, shipped as data: one JSON
file per client and version with the record and its provenance (client,
version, platform, capture date, the capture's JA3 and JA4, what velk
cannot send ("left_out") and every remaining difference ("differences"), and
the JA4 a velk server observes from a velk client using it).
scripts/make_presets.py captures them again.

    velk.presets.names()              # ['chromium-156', 'curl-7.88', 'firefox-153', ...]
    velk.presets.get("chromium")      # the newest chromium preset
    velk.presets.get("chromium-156")  # that version
    velk.presets.get("chrome")        # an alias: chromium's newest
    velk.presets.info("firefox")["captured"], velk.presets.info("firefox")["left_out"]

A client name alone means its newest preset; ``ALIASES`` maps other names of
a client to the one its presets carry (``chrome`` to chromium,
``firefox-esr`` to firefox), also before a version (``chrome-156``).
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

#: Other names of a client, and the name its presets carry.
ALIASES: Dict[str, str] = {"chrome": "chromium", "firefox-esr": "firefox"}


def _version_key(name: str) -> Tuple[int, ...]:
    return tuple(int(n) for n in re.findall(r"\d+", name))


def names() -> List[str]:
    """Every preset's name, by client and then version (oldest first)."""
    return list(_names())


@functools.lru_cache(maxsize=None)
def _names() -> Tuple[str, ...]:
    found = [path.stem for path in _DIRECTORY.glob("*.json")]
    return tuple(sorted(found, key=lambda n: (n.rsplit("-", 1)[0], _version_key(n))))


def resolve(name: str) -> str:
    """The preset file a name means: a preset's own name, a client's name
    (its newest version) or an alias. KeyError names the presets."""
    return _resolve(name)


def _resolve(asked: str) -> str:
    known, name = _names(), asked
    if name in known:
        return name
    for alias, client in ALIASES.items():
        if name == alias or name.startswith(alias + "-") and name[len(alias) + 1:][:1].isdigit():
            name = client + name[len(alias):]
            if name in known:
                return name
            break
    versions = [n for n in known if n.rsplit("-", 1)[0] == name]
    if not versions:
        raise KeyError(f"no preset named {asked!r}; presets: {', '.join(known)} (aliases: "
                       f"{', '.join(ALIASES)})")
    return versions[-1]


def info(name: str) -> Dict[str, Any]:
    """The preset's file, a new dict: ``name``, ``client``, ``version``,
    ``platform``, ``captured`` (the date), ``capture`` (the real client's
    bytes as hex, JA3 and JA4), ``left_out`` (what velk cannot send),
    ``velk_ja4`` (what a velk server observes from a velk client using it),
    ``record``, and for the browsers ``http2`` and ``http1`` (how they speak
    HTTP)."""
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
