"""``velk.SSLContext``: an ``ssl.SSLContext`` whose TLS is done by velk.

The OpenSSL context that the base class creates is never configured nor
used: every public setting and method of ``ssl.SSLContext`` is either mapped
to one ``_velk.Context`` or raises ``NotImplementedError`` naming itself.
``wrap_bio`` and ``wrap_socket`` return genuine ``ssl.SSLObject`` and
``ssl.SSLSocket`` instances (the stdlib's timeouts, ``makefile``,
``sendall``, ``unwrap`` and ``accept`` included) whose TLS object comes from
the ``_wrap_bio``/``_wrap_socket`` hooks below."""
import contextlib
import os
import re
import ssl
import threading
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Union

import _velk

from . import _errors, presets
from ._engine import BioEngine, SocketEngine, engine_in_step
from ._records import fingerprint_from_dict
from ._exact import ExactHello, apply_exact
from ._shape import shape

_CLIENT, _SERVER = 2, 3  # _velk.Context protocols
_VERSION_CODES = {
    ssl.TLSVersion.MINIMUM_SUPPORTED: 0,
    ssl.TLSVersion.TLSv1_2: 2,
    ssl.TLSVersion.TLSv1_3: 3,
    ssl.TLSVersion.MAXIMUM_SUPPORTED: 9,
}
_OLD_VERSIONS = (ssl.TLSVersion.SSLv3, ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1)
# Options velk honours as they are: what they ask for is what velk does
# anyway (no SSLv2/SSLv3/TLS 1.0/1.1, no compression, no renegotiation, ...)
# or they only tune OpenSSL's own behaviour. OP_NO_TICKET is accepted and
# leaves session tickets to the fingerprint (urllib3 sets it on every context).
_HARMLESS_OPTIONS = 0
for _name in ("OP_ALL", "OP_NO_SSLv2", "OP_NO_SSLv3", "OP_NO_TLSv1", "OP_NO_TLSv1_1", "OP_NO_COMPRESSION",
              "OP_NO_TICKET", "OP_NO_RENEGOTIATION", "OP_CIPHER_SERVER_PREFERENCE", "OP_SINGLE_DH_USE",
              "OP_SINGLE_ECDH_USE", "OP_ENABLE_MIDDLEBOX_COMPAT", "OP_IGNORE_UNEXPECTED_EOF",
              "OP_LEGACY_SERVER_CONNECT", "OP_ENABLE_KTLS"):
    _HARMLESS_OPTIONS |= int(getattr(ssl, _name, 0))
_VERSION_OPTIONS = int(ssl.OP_NO_TLSv1_2) | int(ssl.OP_NO_TLSv1_3)
_CURVE_NAMES = {"prime256v1": "P-256", "secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521",
                "x25519": "X25519"}
_PEM_CERT = re.compile(r"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)


def _unsupported(name: str) -> NotImplementedError:
    return NotImplementedError(f"velk.SSLContext does not support {name}")


def _split_der(data: bytes) -> List[bytes]:
    """Concatenated DER certificates, one by one (their outer lengths)."""
    certs, at = [], 0
    while at < len(data):
        if data[at] != 0x30 or at + 2 > len(data):
            raise _errors.build(ssl.SSLError, ssl.SSL_ERROR_SSL, "not enough data", "NOT_ENOUGH_DATA", "ASN1")
        length, header = data[at + 1], 2
        if length & 0x80:
            count = length & 0x7F
            length, header = int.from_bytes(data[at + 2:at + 2 + count], "big"), 2 + count
        end = at + header + length
        if end > len(data):
            raise _errors.build(ssl.SSLError, ssl.SSL_ERROR_SSL, "not enough data", "NOT_ENOUGH_DATA", "ASN1")
        certs.append(data[at:end])
        at = end
    return certs


@contextlib.contextmanager
def _as_ssl_errors() -> Iterator[None]:
    try:
        yield
    except _velk.CoreError as e:
        raise _errors.translate(e) from None


def _fingerprint_with_alpn(fp: _velk.Fingerprint, alpn: List[str]) -> _velk.Fingerprint:
    fields = fp.to_dict()
    fields["alpn"] = list(alpn)
    return fingerprint_from_dict(fields)


class SSLContext(ssl.SSLContext):
    """An ``ssl.SSLContext`` whose connections are made by velk (BoringSSL),
    with a client ClientHello shaped by an optional ``Fingerprint``.

    ``SSLContext()`` or ``SSLContext(ssl.PROTOCOL_TLS_CLIENT)`` makes a
    client, ``SSLContext(ssl.PROTOCOL_TLS_SERVER)`` a server;
    ``fingerprint=`` takes a ``Fingerprint`` or a preset name. Settings are
    taken by each connection when it is wrapped; a context may be shared
    by connections on many threads."""

    sslobject_class = ssl.SSLObject
    sslsocket_class = ssl.SSLSocket

    def __new__(cls, protocol: Optional[int] = None, *args: Any, **kwargs: Any) -> "SSLContext":
        if protocol is None:
            protocol = ssl.PROTOCOL_TLS_CLIENT
        if protocol not in (ssl.PROTOCOL_TLS_CLIENT, ssl.PROTOCOL_TLS_SERVER):
            raise ValueError("velk.SSLContext takes PROTOCOL_TLS_CLIENT or PROTOCOL_TLS_SERVER")
        return super().__new__(cls, protocol)

    def __init__(self, protocol: Optional[int] = None, fingerprint: Union[None, str, _velk.Fingerprint] = None) -> None:
        self._protocol = ssl._SSLMethod(ssl.PROTOCOL_TLS_SERVER if protocol == ssl.PROTOCOL_TLS_SERVER
                                        else ssl.PROTOCOL_TLS_CLIENT)
        self._server = self._protocol == ssl.PROTOCOL_TLS_SERVER
        self._velk = _velk.Context(_SERVER if self._server else _CLIENT)
        self._lock = threading.Lock()
        self._alpn: Optional[List[str]] = None
        self._alpn_warned = False
        self._minimum = ssl.TLSVersion.MINIMUM_SUPPORTED
        self._maximum = ssl.TLSVersion.MAXIMUM_SUPPORTED
        self._options = int(ssl.OP_ALL) | int(ssl.OP_NO_SSLv2) | int(ssl.OP_NO_SSLv3) | int(ssl.OP_NO_COMPRESSION)
        self._sni_callback: Optional[Callable[..., Any]] = None
        self._keylog: Optional[str] = None
        self._post_handshake_auth = False
        self._fingerprint_warned = False
        self._exact_hello: Optional[ExactHello] = None
        if fingerprint is not None:
            self.fingerprint = fingerprint

    # -- verification

    @property
    def verify_mode(self) -> ssl.VerifyMode:
        return ssl.VerifyMode(self._velk.verify_mode())

    @verify_mode.setter
    def verify_mode(self, value: int) -> None:
        mode = ssl.VerifyMode(value)
        if mode == ssl.CERT_NONE and self._velk.check_hostname():
            raise ValueError("Cannot set verify_mode to CERT_NONE when check_hostname is enabled.")
        self._velk.set_verify_mode(int(mode))

    @property
    def check_hostname(self) -> bool:
        return self._velk.check_hostname()

    @check_hostname.setter
    def check_hostname(self, value: bool) -> None:
        value = bool(value)
        if value and self._velk.verify_mode() == ssl.CERT_NONE:
            self._velk.set_verify_mode(int(ssl.CERT_REQUIRED))
        self._velk.set_check_hostname(value)

    @property
    def verify_flags(self) -> ssl.VerifyFlags:
        return ssl.VerifyFlags(self._velk.verify_flags())

    @verify_flags.setter
    def verify_flags(self, value: int) -> None:
        self._velk.set_verify_flags(int(value))

    @property
    def hostname_checks_common_name(self) -> bool:
        return False  # velk checks subjectAltName only

    @hostname_checks_common_name.setter
    def hostname_checks_common_name(self, value: bool) -> None:
        if value:
            raise _unsupported("hostname_checks_common_name = True")

    @property
    def post_handshake_auth(self) -> bool:
        return self._post_handshake_auth

    @post_handshake_auth.setter
    def post_handshake_auth(self, value: bool) -> None:
        # Kept as a wish (urllib3 sets it on every client context); velk
        # never offers post-handshake authentication, as BoringSSL has none.
        self._post_handshake_auth = bool(value)

    @property
    def security_level(self) -> int:  # type: ignore[override]
        raise _unsupported("security_level")

    # -- versions and options

    @property
    def protocol(self) -> ssl._SSLMethod:  # type: ignore[override]
        return self._protocol

    @property  # type: ignore[override]
    def minimum_version(self) -> ssl.TLSVersion:
        return self._minimum

    @minimum_version.setter
    def minimum_version(self, value: ssl.TLSVersion) -> None:
        value = ssl.TLSVersion(value)
        with self._lock:
            self._set_versions(value, self._maximum)

    @property  # type: ignore[override]
    def maximum_version(self) -> ssl.TLSVersion:
        return self._maximum

    @maximum_version.setter
    def maximum_version(self, value: ssl.TLSVersion) -> None:
        value = ssl.TLSVersion(value)
        if value in _OLD_VERSIONS:
            raise ValueError(f"velk speaks TLS 1.2 and 1.3 only; maximum_version {value.name} is not possible")
        with self._lock:
            self._set_versions(self._minimum, value)

    def _set_versions(self, minimum: ssl.TLSVersion, maximum: ssl.TLSVersion) -> None:
        # An older minimum allows what velk never speaks: TLS 1.2 stays the floor.
        low = _VERSION_CODES.get(minimum, 0)
        if self._options & int(ssl.OP_NO_TLSv1_2):
            low = max(low, 3)
        high = _VERSION_CODES[maximum]
        if self._options & int(ssl.OP_NO_TLSv1_3):
            high = 2
        self._velk.set_version_bounds(low, high)
        self._minimum, self._maximum = minimum, maximum

    @property
    def options(self) -> ssl.Options:
        return ssl.Options(self._options)

    @options.setter
    def options(self, value: int) -> None:
        value = int(value)
        refused = value & ~(_HARMLESS_OPTIONS | _VERSION_OPTIONS)
        if refused:
            raise ValueError(f"velk cannot honour the option(s) {ssl.Options(refused)!r}")
        with self._lock:
            previous, self._options = self._options, value
            try:
                self._set_versions(self._minimum, self._maximum)
            except Exception:
                self._options = previous
                raise

    # -- trust store and certificates

    def load_verify_locations(self, cafile: Any = None, capath: Any = None, cadata: Any = None) -> None:
        if cafile is None and capath is None and cadata is None:
            raise TypeError("cafile, capath and cadata cannot be all omitted")
        if cafile is not None or capath is not None:
            with _as_ssl_errors():
                self._velk.load_verify_locations(cafile=None if cafile is None else os.fsdecode(cafile),
                                                 capath=None if capath is None else os.fsdecode(capath))
        if cadata is not None:
            if isinstance(cadata, str):
                ders = [ssl.PEM_cert_to_DER_cert(pem) for pem in _PEM_CERT.findall(cadata)]
                if not ders:
                    raise _errors.build(ssl.SSLError, ssl.SSL_ERROR_SSL, "no start line", "NO_START_LINE", "PEM")
            else:
                ders = _split_der(bytes(memoryview(cadata).cast("B")))
            with _as_ssl_errors():
                for der in ders:
                    self._velk.add_trusted_cert_der(der)

    def load_default_certs(self, purpose: ssl.Purpose = ssl.Purpose.SERVER_AUTH) -> None:
        if not isinstance(purpose, ssl._ASN1Object):
            raise TypeError(purpose)
        self._velk.load_default_certs()

    def set_default_verify_paths(self) -> None:
        self._velk.load_default_certs()

    def load_cert_chain(self, certfile: Any, keyfile: Any = None, password: Any = None) -> None:
        with open(certfile, "rb") as f:
            cert_pem = f.read()
        key_pem = None
        if keyfile is not None:
            with open(keyfile, "rb") as f:
                key_pem = f.read()
        if callable(password):
            password = password()
        if isinstance(password, str):
            password = password.encode()
        elif password is not None:
            password = bytes(password)
        with _as_ssl_errors():
            self._velk.load_cert_chain(cert_pem, key_pem, password)

    def get_ca_certs(self, binary_form: bool = False) -> List[Any]:
        ders = self._velk.ca_certs_der()
        if binary_form:
            return ders
        return [cert for cert in map(self._velk.decode_cert_der, ders) if cert is not None]

    def cert_store_stats(self) -> Dict[str, int]:
        certs, crls = self._velk.cert_store_counts()
        cas = len(self._velk.ca_certs_der())
        return {"x509": certs, "crl": crls, "x509_ca": cas}

    def session_stats(self) -> Dict[str, int]:
        raise _unsupported("session_stats")

    # -- ciphers, groups, protocols

    def set_ciphers(self, spec: str) -> None:
        try:
            self._velk.set_ciphers(spec)
        except _velk.CoreError as e:
            raise _errors.build(ssl.SSLError, ssl.SSL_ERROR_SSL, "No cipher can be selected.") from e

    def get_ciphers(self) -> List[Any]:
        raise _unsupported("get_ciphers")

    def set_ecdh_curve(self, name: str) -> None:
        self._velk.set_curves_list(_CURVE_NAMES.get(name.lower(), name))

    def load_dh_params(self, path: Any) -> None:
        raise _unsupported("load_dh_params")

    def set_alpn_protocols(self, alpn_protocols: Any) -> None:
        protocols = list(alpn_protocols)
        for protocol in protocols:
            if not 0 < len(protocol.encode("latin-1") if isinstance(protocol, str) else protocol) <= 255:
                raise ValueError("ALPN protocols must be 1 to 255 in length")
        self._velk.set_alpn_protocols(protocols)
        self._alpn = protocols

    def set_npn_protocols(self, npn_protocols: Any) -> None:
        raise _unsupported("set_npn_protocols")

    def set_psk_client_callback(self, callback: Any) -> None:
        raise _unsupported("set_psk_client_callback")

    def set_psk_server_callback(self, callback: Any, identity_hint: Any = None) -> None:
        raise _unsupported("set_psk_server_callback")

    # -- key log, tickets, server names

    @property  # type: ignore[override]
    def keylog_filename(self) -> Optional[str]:
        return self._keylog

    @keylog_filename.setter
    def keylog_filename(self, path: Any) -> None:
        path = None if path is None else os.fsdecode(path)
        self._velk.set_keylog_filename(path)
        self._keylog = path

    @property
    def num_tickets(self) -> int:
        return self._velk.num_tickets()

    @num_tickets.setter
    def num_tickets(self, value: int) -> None:
        if not self._server:
            raise ValueError("SSLContext is not a server context.")
        if value < 0:
            raise ValueError("value must be non-negative")
        self._velk.set_num_tickets(value)

    @property
    def sni_callback(self) -> Optional[Callable[..., Any]]:
        return self._sni_callback

    @sni_callback.setter
    def sni_callback(self, callback: Optional[Callable[..., Any]]) -> None:
        if not self._server:
            raise ValueError("sni_callback cannot be set on TLS_CLIENT context")
        if callback is not None and not callable(callback):
            raise TypeError("not a callable object")
        self._velk.set_sni_callback(None if callback is None else self._on_server_name)
        self._sni_callback = callback

    def set_servername_callback(self, server_name_callback: Optional[Callable[..., Any]]) -> None:
        self.sni_callback = server_name_callback

    def _on_server_name(self, view: _velk.SniHandshakeView, name: Optional[str]) -> Optional[int]:
        callback, engine = self._sni_callback, engine_in_step()
        if callback is None or engine is None:
            return None
        engine._sni_view = view
        try:
            alert: Optional[int] = callback(engine.owner, name, self)
            return alert
        finally:
            engine._sni_view = None

    # -- velk's own settings

    @property
    def fingerprint(self) -> Optional[_velk.Fingerprint]:
        """The ``_velk.Fingerprint`` that shapes this client's ClientHello, or None."""
        return self._velk.fingerprint()

    @fingerprint.setter
    def fingerprint(self, fp: Union[None, str, _velk.Fingerprint]) -> None:
        """A ``Fingerprint``, a preset name (``velk.presets.names()``) or None.
        What velk cannot send is left out, with one warning per context."""
        exact = None
        if isinstance(fp, str):
            exact = presets.exact(fp)
            fp = presets.captured(fp)
        elif fp is not None and not isinstance(fp, _velk.Fingerprint):
            raise TypeError("fingerprint must be a velk Fingerprint, a preset name or None")
        if fp is not None:
            fp, differences = shape(fp, exact)
            left_out = [str(d) for d in differences if d.change == "left out"]
            if left_out and not self._fingerprint_warned:
                self._fingerprint_warned = True
                warnings.warn("velk: this fingerprint asks for what velk cannot send; left out: " + "; ".join(left_out),
                              RuntimeWarning, stacklevel=2)
        self._velk.set_fingerprint(fp)
        apply_exact(self._velk, exact)
        self._exact_hello = exact

    @property
    def exact_hello(self) -> Optional[ExactHello]:
        """The exact form the fingerprint is sent in (``velk.ExactHello``),
        or None: a preset name switches it on, a ``Fingerprint`` off."""
        return self._exact_hello

    def set_ech_configs(self, ech_config_list: Optional[bytes]) -> None:
        """Offers Encrypted ClientHello with this ECHConfigList (None: none)."""
        with self._lock:
            self._velk = self._velk.set_ech_configs(ech_config_list)

    # -- wrapping

    def wrap_socket(self, sock: Any, server_side: bool = False, do_handshake_on_connect: bool = True,
                    suppress_ragged_eofs: bool = True, server_hostname: Any = None,
                    session: Any = None) -> ssl.SSLSocket:
        wrapped: ssl.SSLSocket = self.sslsocket_class._create(  # type: ignore[attr-defined]
                                            sock=sock, server_side=server_side,
                                            do_handshake_on_connect=do_handshake_on_connect,
                                            suppress_ragged_eofs=suppress_ragged_eofs,
                                            server_hostname=server_hostname, context=self, session=session)
        return wrapped

    def wrap_bio(self, incoming: ssl.MemoryBIO, outgoing: ssl.MemoryBIO, server_side: bool = False,
                 server_hostname: Any = None, session: Any = None) -> ssl.SSLObject:
        hostname = self._encode_hostname(server_hostname)  # type: ignore[attr-defined]
        wrapped: ssl.SSLObject = self.sslobject_class._create(  # type: ignore[attr-defined]
            incoming, outgoing, server_side=server_side, server_hostname=hostname, session=session, context=self)
        return wrapped

    def _wrap_bio(self, incoming: ssl.MemoryBIO, outgoing: ssl.MemoryBIO, server_side: bool,
                  server_hostname: Optional[str], owner: Any = None, session: Any = None) -> BioEngine:
        return BioEngine(self, incoming, outgoing, bool(server_side), server_hostname, owner, session)

    def _wrap_socket(self, sock: Any, server_side: bool, server_hostname: Optional[str] = None,
                     owner: Any = None, session: Any = None) -> SocketEngine:
        return SocketEngine(self, sock, bool(server_side), server_hostname, owner, session)

    def _new_connection(self, incoming: _velk.MemoryBio, outgoing: _velk.MemoryBio, server_side: bool,
                        server_hostname: Optional[str], session: Any) -> _velk.Connection:
        if server_side != self._server:
            side = "server" if server_side else "client"
            other = "PROTOCOL_TLS_CLIENT" if self._server is False else "PROTOCOL_TLS_SERVER"
            raise _errors.build(ssl.SSLError, ssl.SSL_ERROR_SSL,
                                f"Cannot create a {side} socket with a {other} context")
        if server_side:
            if server_hostname:
                raise ValueError("server_hostname can only be specified in client mode")
            return self._velk.wrap_bio(incoming, outgoing)
        if not server_hostname and self._velk.check_hostname():
            raise ValueError("check_hostname requires server_hostname")
        if session is not None and not isinstance(session, _velk.Session):
            raise TypeError("Value is not a velk session (made by a velk connection)")
        return self._context_for_client().wrap_bio(incoming, outgoing, server_hostname=server_hostname or None,
                                                   session=session)

    def _context_for_client(self) -> _velk.Context:
        """The velk context to wrap with. When the consumer has set an ALPN
        list and the fingerprint offers a protocol outside it, a context
        sending the consumer's list: offering what the consumer cannot speak
        breaks the connection as soon as the server picks it."""
        base = self._velk
        fp, consumer = base.fingerprint(), self._alpn
        if fp is None or consumer is None:
            return base
        offered = fp.to_dict()["alpn"]
        if not offered or set(offered) <= set(consumer):
            return base
        if not self._alpn_warned:
            self._alpn_warned = True
            warnings.warn(f"velk: the fingerprint offers ALPN {offered} but the caller speaks only {consumer}; "
                          f"sending {consumer}, so the ClientHello differs from the fingerprint's",
                          RuntimeWarning, stacklevel=6)
        derived = base.set_ech_configs(base.ech_config_list())
        derived.set_fingerprint(_fingerprint_with_alpn(fp, consumer))
        return derived


def client_hello(obj: Union[ssl.SSLObject, ssl.SSLSocket]) -> Optional[bytes]:
    """The raw ClientHello (TLS records) of a connection made by a
    ``velk.SSLContext``: the one a server received or a client sent; None
    before it has passed whole."""
    engine = getattr(obj, "_sslobj", None)
    if not isinstance(engine, (BioEngine, SocketEngine)):
        raise TypeError("client_hello() needs an SSLObject or SSLSocket made by a velk.SSLContext")
    return engine.client_hello


def client_fingerprint(obj: Union[ssl.SSLObject, ssl.SSLSocket]) -> Optional[_velk.Fingerprint]:
    """The ``Fingerprint`` of the ClientHello a velk server connection
    received (``ssl.SSLObject`` or ``ssl.SSLSocket`` made by a
    ``velk.SSLContext`` server), or None when none was observed."""
    engine = getattr(obj, "_sslobj", None)
    if not isinstance(engine, (BioEngine, SocketEngine)):
        raise TypeError("client_fingerprint() needs an SSLObject or SSLSocket made by a velk.SSLContext")
    return engine.client_fingerprint()
