"""Start-up hook of scripts/peer_suites.sh.

With VELK_PEER_SIDE=client, every ``ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)``
(``ssl.create_default_context()`` included) is a ``velk.SSLContext``; with
VELK_PEER_SIDE=server, every ``ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)``.
The suite then loads certificates and settings through its own calls.
Contexts of the other side, and generic ``PROTOCOL_TLS`` ones whose side is
known only when they wrap, stay the stdlib's. ``ssl.SSLContext`` stays the
same class, so ``isinstance`` checks and subclasses keep working."""
import os

_side = os.environ.get("VELK_PEER_SIDE")
if _side in ("client", "server"):
    import atexit
    import ssl
    from typing import Any

    import velk

    _Stdlib = ssl.SSLContext
    _target = ssl.PROTOCOL_TLS_CLIENT if _side == "client" else ssl.PROTOCOL_TLS_SERVER
    _stdlib_new = _Stdlib.__new__
    _made = [0]  # velk contexts made, added to $VELK_PEER_COUNT_FILE at exit

    def _count() -> None:
        path = os.environ.get("VELK_PEER_COUNT_FILE")
        if path:
            with open(path, "a", encoding="ascii") as f:
                f.write(f"{_made[0]}\n")

    atexit.register(_count)

    def _new(cls: Any, protocol: Any = None, *args: Any, **kwargs: Any) -> Any:
        # ssl.SSLContext itself, for the side under test: a velk context,
        # which Python then initialises (it is an ssl.SSLContext instance).
        if cls is _Stdlib and protocol == _target:
            _made[0] += 1
            return velk.SSLContext.__new__(velk.SSLContext, protocol)
        return _stdlib_new(cls, protocol, *args, **kwargs)

    # Patched in place, not replaced by a subclass: ssl.py's own properties
    # call super(SSLContext, SSLContext), which a subclass would loop on.
    _Stdlib.__new__ = _new  # type: ignore[assignment]
