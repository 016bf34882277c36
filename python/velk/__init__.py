"""velk: TLS for Python by BoringSSL, with a ClientHello shaped like a
chosen client's, usable wherever an ``ssl.SSLContext`` is accepted.

    import velk, httpx
    ctx = velk.SSLContext()
    ctx.load_default_certs()
    ctx.fingerprint = velk.Fingerprint(alpn=["h2", "http/1.1"], supported_groups=[4588, 29, 23])
    httpx.get("https://example.com", verify=ctx)
"""
from _velk import CoreError, Fingerprint, Session

from . import presets
from ._context import SSLContext, client_fingerprint, client_hello
from ._exact import ExactHello
from ._ja4 import JA4_VERSION, ja4, ja4_r
from ._ja4h import ja4h, ja4h_r
from ._records import fingerprint_from_dict, fingerprint_from_json, fingerprint_to_json
from ._shape import Difference, shape

__all__ = ["SSLContext", "client_fingerprint", "Fingerprint", "Session", "CoreError", "presets", "shape",
           "Difference", "fingerprint_from_dict", "fingerprint_from_json", "fingerprint_to_json", "client_hello", "ja4",
           "ja4_r", "JA4_VERSION", "ja4h", "ja4h_r", "ExactHello"]
__version__ = "0.1.0"
