"""velk: TLS for Python by BoringSSL, with a ClientHello shaped like a
chosen client's, usable wherever an ``ssl.SSLContext`` is accepted.

    import velk, httpx
    ctx = velk.SSLContext()
    ctx.load_default_certs()
    ctx.fingerprint = velk.Fingerprint(alpn=["h2", "http/1.1"], supported_groups=[4588, 29, 23])
    httpx.get("https://example.com", verify=ctx)

``SSLContext`` (client or server, a drop-in ``ssl.SSLContext``),
``Fingerprint`` (a ClientHello's shape), ``presets`` (records captured from
real clients; ``SSLContext(fingerprint="chromium")``), ``shape`` and
``Difference`` (what velk sends of a record), ``client_fingerprint`` and
``client_hello`` (what a server saw), ``ja4``/``ja4_r`` (the published JA4 of
raw bytes, per ``JA4_VERSION``), ``ja4h``/``ja4h_r`` (of an HTTP request),
records as data (``fingerprint_to_json``, ...), ``Session``, ``CoreError``;
``velk.http`` holds browser-shaped httpx transports. Type stubs of ``_velk``
come with the package, so mypy and pyright check code using it.
"""
from _velk import CoreError, Fingerprint, Session

from . import presets
from ._capture_files import ja3, ja3_hash
from ._context import SSLContext, client_fingerprint, client_hello
from ._exact import ExactHello
from ._ja4 import JA4_VERSION, ja4, ja4_r
from ._ja4h import ja4h, ja4h_r
from ._records import fingerprint_from_dict, fingerprint_from_json, fingerprint_to_json
from ._shape import Difference, shape

__all__ = ["SSLContext", "client_fingerprint", "Fingerprint", "Session", "CoreError", "presets", "shape",
           "Difference", "fingerprint_from_dict", "fingerprint_from_json", "fingerprint_to_json", "client_hello", "ja4",
           "ja4_r", "JA4_VERSION", "ja4h", "ja4h_r", "ja3", "ja3_hash", "ExactHello"]
__version__ = "0.1.0"
