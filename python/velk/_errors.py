"""The standard library's TLS exceptions, built from velk's errors the way
CPython's ``_ssl`` builds them: ``errno`` is the ``SSL_ERROR_*`` code,
``strerror`` the message, and ``reason`` and ``library`` are set (None when
unknown); certificate failures also carry ``verify_code`` and
``verify_message``."""
import os
import re
import ssl
from typing import Optional, Type, TypeVar

import _velk

E = TypeVar("E", bound=ssl.SSLError)

# "error:10000418:SSL routines:OPENSSL_internal:TLSV1_ALERT_UNKNOWN_CA"
_QUEUED = re.compile(r"error:[0-9A-Fa-f]+:([^:]*):[^:]*:([A-Za-z0-9_]+)")
_LIBRARIES = {"SSL routines": "SSL", "X.509 certificate routines": "X509", "PEM routines": "PEM"}


def build(cls: Type[E], code: int, text: str, reason: Optional[str] = None, library: Optional[str] = None) -> E:
    message = f"[{library}: {reason}] {text}" if reason and library else text
    error = cls(code, message)
    setattr(error, "reason", reason)  # None when unknown, as _ssl sets them
    setattr(error, "library", library)
    return error


def want_read() -> ssl.SSLError:
    return build(ssl.SSLWantReadError, ssl.SSL_ERROR_WANT_READ, "The operation did not complete (read)")


def want_write() -> ssl.SSLError:
    return build(ssl.SSLWantWriteError, ssl.SSL_ERROR_WANT_WRITE, "The operation did not complete (write)")


def zero_return() -> ssl.SSLError:
    return build(ssl.SSLZeroReturnError, ssl.SSL_ERROR_ZERO_RETURN, "TLS/SSL connection has been closed (EOF)")


def unexpected_eof() -> ssl.SSLError:
    return build(ssl.SSLEOFError, ssl.SSL_ERROR_EOF, "EOF occurred in violation of protocol",
                 "UNEXPECTED_EOF_WHILE_READING", "SSL")


def connection_lost() -> ssl.SSLError:
    """A transport reset, broken or ended where the TLS stream had not
    (under a read or write, or mid-handshake in velk's own transports): what
    the stdlib's sockets raise for it, so that ``suppress_ragged_eofs`` and
    the callers' handling of SSLEOFError see it as they do there."""
    return build(ssl.SSLEOFError, ssl.SSL_ERROR_EOF, "EOF occurred in violation of protocol")


def no_protocols() -> ssl.SSLError:
    """A context whose maximum version is older than TLS 1.2: what OpenSSL
    reports when its handshake starts."""
    return build(ssl.SSLError, ssl.SSL_ERROR_SSL, "no protocols available", "NO_PROTOCOLS_AVAILABLE", "SSL")


def protocol_is_shutdown() -> ssl.SSLError:
    return build(ssl.SSLError, ssl.SSL_ERROR_SSL, "protocol is shutdown", "PROTOCOL_IS_SHUTDOWN", "SSL")


def handshake_not_done() -> ValueError:
    return ValueError("handshake not done yet")


def verification(code: int, detail: str, hostname: Optional[str]) -> ssl.SSLCertVerificationError:
    if code == 62:
        detail = f"Hostname mismatch, certificate is not valid for '{hostname}'."
    elif code == 64:
        detail = f"IP address mismatch, certificate is not valid for '{hostname}'."
    error = build(ssl.SSLCertVerificationError, ssl.SSL_ERROR_SSL, f"certificate verify failed: {detail}",
                  "CERTIFICATE_VERIFY_FAILED", "SSL")
    error.verify_code = code
    error.verify_message = detail
    return error


def protocol(detail: str) -> ssl.SSLError:
    found = _QUEUED.search(detail)
    if not found:
        return build(ssl.SSLError, ssl.SSL_ERROR_SSL, detail)
    library = _LIBRARIES.get(found.group(1), found.group(1).split()[0].upper() or None)
    reason = found.group(2).upper()
    return build(ssl.SSLError, ssl.SSL_ERROR_SSL, reason.lower().replace("_", " "), reason, library)


_OS_ERROR = re.compile(r"\(os error (\d+)\)$")


def os_error(error: _velk.CoreError, filename: Optional[str]) -> Exception:
    """The ``OSError`` subclass for a file velk could not open (errno picks
    it: ``FileNotFoundError``, ``IsADirectoryError``, ...), as ``open()``
    raises it; other failures as ``ssl.SSLError``."""
    detail = error.args[1] if len(error.args) > 1 else ""
    found = _OS_ERROR.search(detail)
    if not found:
        return translate(error)
    code = int(found.group(1))
    return OSError(code, os.strerror(code), filename)


def translate(error: _velk.CoreError, hostname: Optional[str] = None) -> Exception:
    """The stdlib exception for a velk CoreError."""
    kind, detail = error.args[0], error.args[1] if len(error.args) > 1 else ""
    if kind == "WantRead":
        return want_read()
    if kind == "WantWrite":
        return want_write()
    if kind == "ZeroReturn":
        return zero_return()
    if kind == "Eof":
        return unexpected_eof()
    if kind == "Verification":
        return verification(getattr(error, "verify_code", 0), detail, hostname)
    if kind == "Protocol":
        return protocol(detail)
    if kind == "Io":
        return OSError(detail)
    return build(ssl.SSLError, ssl.SSL_ERROR_SSL, detail)
