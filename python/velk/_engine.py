"""The objects behind ``ssl.SSLObject`` and ``ssl.SSLSocket`` for a velk
context: what the standard library's ``_ssl`` module would put in their
``_sslobj`` attribute, with the same methods, done by one velk connection.

``BioEngine`` moves bytes between the caller's ``ssl.MemoryBIO`` pipes and
the connection's own; ``SocketEngine`` does the socket I/O itself, one TLS
record at a time, honouring the socket's timeout."""
import contextlib
import select
import socket
import ssl
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Iterator, List, Optional, Tuple, TypeVar, Union

import _velk

from . import _errors
from ._capture_files import hello_bytes

T = TypeVar("T")
# What a drain asks for: the binding sizes its result by the bytes buffered,
# so one call takes all a socket read brought (reads of 64 KiB took four
# calls and a join for each of asyncio's 256 KiB reads).
_READ_BLOCK = 1 << 30
_H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_HEADER = 5  # bytes in a TLS record header
# The stdlib's certificate encodings (in _ssl from 3.10 on).
ENCODING_PEM = getattr(ssl._ssl, "ENCODING_PEM", 1)  # type: ignore[attr-defined]
ENCODING_DER = getattr(ssl._ssl, "ENCODING_DER", 2)  # type: ignore[attr-defined]

# The engine whose handshake step is running on this thread: the server-name
# callback runs inside that step and needs the Python object it belongs to.
_stepping = threading.local()


def _plausible_header(header: bytearray) -> bool:
    """Whether a record header can begin a TLS record: version major 3 and
    a length within the largest encrypted record (2^14 + 2048). Anything
    else is refused by the engine from its header alone."""
    return header[1] == 3 and int.from_bytes(header[3:5], "big") <= (1 << 14) + 2048


def engine_in_step() -> Optional["Engine"]:
    return getattr(_stepping, "engine", None)


def after_step(write: Callable[[], Any]) -> bool:
    """Runs |write| (a change to a context) once the handshake step running
    on this thread has ended and let go of its contexts; False when no step
    runs here."""
    engine = engine_in_step()
    if engine is None:
        return False
    _stepping.after.append(write)
    return True


def _apply_late(write: Callable[[], Any]) -> None:
    """A change checked when it was asked for: a failure now (a file that
    changed meanwhile) is reported as a warning, the step has succeeded."""
    try:
        write()
    except Exception as e:  # noqa: BLE001 - reported, never lost
        warnings.warn(f"velk: a context change made in a server-name callback failed when applied: {e!r}",
                      RuntimeWarning, stacklevel=2)


class Certificate:
    """A peer certificate as ``get_unverified_chain()`` returns it (3.13)."""

    def __init__(self, der: bytes) -> None:
        self._der = der

    def public_bytes(self, format: int = ENCODING_PEM) -> Union[bytes, str]:
        if format == ENCODING_DER:
            return self._der
        return ssl.DER_cert_to_PEM_cert(self._der)


class SSLSession:
    """A session of a connection made by a ``velk.SSLContext``, as
    ``SSLObject.session`` returns it: resumable only by connections of the
    same context, as the stdlib's ``ssl.SSLSession``."""

    __slots__ = ("_session", "_context")

    def __init__(self, session: _velk.Session, context: Any) -> None:
        self._session = session
        self._context = context

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SSLSession):
            return NotImplemented
        return self._session.to_der() == other._session.to_der()

    def __hash__(self) -> int:
        return hash(self._session.to_der())


def session_for(context: Any, session: Any) -> Optional[_velk.Session]:
    """The velk session to offer on a connection of |context|, or an error
    as the stdlib raises it. A bare ``_velk.Session`` is checked by velk
    itself against the context's verification settings."""
    if session is None or isinstance(session, _velk.Session):
        return session
    if not isinstance(session, SSLSession):
        raise TypeError("Value is not a SSLSession.")
    if session._context is not context:
        raise ValueError("Session refers to a different SSLContext.")
    return session._session


class Engine:
    """One velk connection with the methods of the stdlib's TLS object."""

    def __init__(self, context: Any, server_side: bool, server_hostname: Optional[str], owner: Any,
                 session: Any) -> None:
        self._context = context
        self.server_side = server_side
        self.server_hostname = server_hostname
        # Weak, as in CPython's _ssl: the owner holds us, and a strong link
        # back would keep the pair and its context alive until a collection.
        self._owner = None if owner is None else weakref.ref(owner)
        self._in = _velk.MemoryBio()
        self._out = _velk.MemoryBio()
        self._offered_session = session
        self._conn: _velk.Connection = self._connect(context, session)
        self._started = False  # a step has run: the connection is in use
        self._plain = b""  # decrypted; what is not yet returned starts at _taken
        self._taken = 0
        self._handshake_done = False
        self._shutdown_sent = False
        self._sni_view: Optional[_velk.SniHandshakeView] = None
        self._hello_part: Optional[bytearray] = bytearray()  # None once done
        self.client_hello: Optional[bytes] = None  # as received (server) or sent (client)
        self._preface_checked = 0 if not server_side else len(_H2_PREFACE)  # bytes of it seen so far

    @property
    def owner(self) -> Any:
        return None if self._owner is None else self._owner()

    @owner.setter
    def owner(self, owner: Any) -> None:
        self._owner = None if owner is None else weakref.ref(owner)
    def _connect(self, context: Any, session: Optional[_velk.Session]) -> _velk.Connection:
        """A new connection from |context| over our pipes."""
        conn: _velk.Connection = context._new_connection(self._in, self._out, self.server_side,
                                                          self.server_hostname, session)
        self._no_version = context._speaks_no_version()
        return conn

    def _note_hello(self, data: bytes) -> None:
        """Keeps the ClientHello's bytes as they pass: a server's first
        input, a client's first output."""
        part = self._hello_part
        if part is None:
            return
        part += data
        try:
            raw = hello_bytes(bytes(part))
        except ValueError:
            raw = None
            self._hello_part = None
        if raw is not None:
            self.client_hello, self._hello_part = raw, None
        elif len(part) > 1 << 16:
            self._hello_part = None

    # -- the engine call, specialised by the transports

    def _run(self, op: Callable[..., T], *args: Any, what: str = "read") -> T:
        raise NotImplementedError

    def _transfer(self, op: Callable[..., T], *args: Any, what: str) -> T:
        """A read or write of application data: the calls for which the
        stdlib reports a broken transport as SSLEOFError."""
        return self._run(op, *args, what=what)

    def _step(self, op: Callable[..., T], *args: Any) -> T:
        """Runs one connection call; on a server, where the server-name
        callback can run inside it, the callback finds us."""
        self._started = True
        if self._no_version:
            raise _errors.no_protocols()
        if not self.server_side:
            return op(*args)
        _stepping.engine, _stepping.after = self, []
        try:
            return op(*args)
        finally:
            _stepping.engine, writes = None, _stepping.after
            for write in writes:
                _apply_late(write)

    def _translate(self, error: _velk.CoreError) -> Exception:
        return _errors.translate(error, self.server_hostname)

    # -- the methods of the stdlib's TLS object

    def do_handshake(self) -> None:
        self._run(self._conn.do_handshake, what="handshake")
        self._handshake_done = True
        if self.server_side:
            self._send_tickets()

    def _send_tickets(self) -> None:
        """Sends a TLS 1.3 server's session tickets with the handshake's
        end, as the stdlib's servers do, rather than with the first write
        (BoringSSL's default): a server that only reads still gives its
        client a ticket, and a client reading and writing from two threads
        (which OpenSSL does not survive mid-write) has them before its
        writes start."""
        self._run(self._conn._flush_held_back, what="write")

    def read(self, len: int = 1024, buffer: Any = None) -> Union[bytes, int]:
        if buffer is not None:
            view = memoryview(buffer).cast("B")
            if len <= 0 or len > view.nbytes:
                len = view.nbytes
            data = self._read(len)
            view[:data.__len__()] = data
            return data.__len__()
        if len < 0:
            raise ValueError("size should not be negative")
        return self._read(len)

    def _read(self, n: int) -> bytes:
        if n == 0:
            return b""
        if self._taken == self._plain.__len__():
            try:
                self._plain, self._taken = self._transfer(self._drain, what="read"), 0
            except ssl.SSLZeroReturnError:
                if self._shutdown_sent:
                    raise
                return b""
        if self._taken == 0 and n >= self._plain.__len__():
            data = self._plain  # the usual case: all of it, no copy
        else:
            data = self._plain[self._taken:self._taken + n]
        self._taken += data.__len__()
        return data

    def _drain(self) -> bytes:
        """Everything decrypted so far: the connection keeps nothing back,
        so that pending() is exact."""
        data = self._conn.read(_READ_BLOCK)
        if data.__len__() < _READ_BLOCK:
            return data
        parts = [data]
        while parts[-1].__len__() == _READ_BLOCK:
            try:
                parts.append(self._conn.read(_READ_BLOCK))
            except _velk.CoreError:
                break  # reported again by the next read
        return b"".join(parts)

    def write(self, data: Any) -> int:
        if self._shutdown_sent:
            raise _errors.protocol_is_shutdown()
        payload = data if type(data) is bytes else bytes(memoryview(data).cast("B"))
        if not payload:
            return 0
        if self._preface_checked < len(_H2_PREFACE):
            self._check_h2_preface(payload)
        return self._transfer(self._conn.write, payload, what="write")

    def _check_h2_preface(self, payload: bytes) -> None:
        """A client whose server selected h2 must start with the HTTP/2
        preface: a library speaking HTTP/1.1 over a browser fingerprint's
        ALPN (aiohttp sets none) would otherwise wait for an answer that
        never comes."""
        if not self._handshake_done or self._conn.selected_alpn() != "h2" or self._context._alpn is not None:
            # Only h2 offered by the fingerprint alone is checked: an
            # application that set its own ALPN list chose what it speaks.
            self._preface_checked = len(_H2_PREFACE) if self._handshake_done else 0
            return
        seen = self._preface_checked
        expected = _H2_PREFACE[seen:seen + payload.__len__()]
        if payload[:expected.__len__()] != expected:
            self._preface_checked = len(_H2_PREFACE)
            raise _errors.build(ssl.SSLError, ssl.SSL_ERROR_SSL,
                                "the server selected HTTP/2 (ALPN h2, offered by the fingerprint) but the "
                                "application does not speak it; call set_alpn_protocols([\"http/1.1\"]) on "
                                "the context", "ALPN_MISMATCH", "velk")
        self._preface_checked = seen + expected.__len__()

    def pending(self) -> int:
        return self._plain.__len__() - self._taken

    def shutdown(self) -> Any:
        self._shutdown_sent = True
        self._run(self._shutdown_until_done, what="read")
        return self._after_shutdown()

    def _shutdown_until_done(self) -> bool:
        # The second call reads the peer's close_notify if it has come (as
        # CPython calls SSL_shutdown twice).
        if self._conn.shutdown() or self._conn.shutdown():
            return True
        raise _velk.CoreError("WantRead", "operation would block: need to read more from the peer")

    def _after_shutdown(self) -> Any:
        return None

    def getpeercert(self, binary_form: bool = False) -> Any:
        if not self._handshake_done:
            raise _errors.handshake_not_done()
        if binary_form:
            return self._conn._peer_leaf_der()
        info = self._conn.peer_cert_info()
        if info is None:
            return None  # no certificate (a server that asked for none)
        if self._context.verify_mode == ssl.CERT_NONE:
            return {}  # received but not verified: the stdlib shows nothing of it
        return info

    def get_unverified_chain(self) -> Optional[List[Certificate]]:
        chain = self._conn.peer_chain_der()
        return [Certificate(der) for der in chain] if chain else None

    def get_verified_chain(self) -> Optional[List[Certificate]]:
        raise NotImplementedError("get_verified_chain")

    def selected_alpn_protocol(self) -> Optional[str]:
        return self._conn.selected_alpn()

    def selected_npn_protocol(self) -> None:
        return None

    def cipher(self) -> Optional[Tuple[str, str, int]]:
        return self._conn.cipher()

    def shared_ciphers(self) -> Optional[List[Tuple[str, str, int]]]:
        cipher = self._conn.cipher()
        return [cipher] if cipher else None

    def compression(self) -> None:
        return None

    def version(self) -> Optional[str]:
        return self._conn.version() if self._handshake_done else None

    def get_channel_binding(self, cb_type: str = "tls-unique") -> Optional[bytes]:
        """tls-unique (RFC 5929) on TLS 1.2. None before the handshake and on
        TLS 1.3, which defines no tls-unique (RFC 9266; OpenSSL gives its
        Finished message all the same)."""
        if cb_type not in ssl.CHANNEL_BINDING_TYPES:
            raise ValueError(f"Unsupported channel binding type: {cb_type}")
        return self._conn._tls_unique()

    def verify_client_post_handshake(self) -> None:
        raise NotImplementedError("verify_client_post_handshake")

    @property
    def context(self) -> Any:
        return self._context

    @context.setter
    def context(self, ctx: Any) -> None:
        from ._context import SSLContext
        if not isinstance(ctx, SSLContext):
            raise TypeError("The value must be a velk.SSLContext")
        if self._sni_view is not None:
            self._sni_view.swap_context(ctx._velk)
        elif not self._started:
            # Nothing has been sent or received: the connection is made
            # again from the new context, which is what the stdlib's switch
            # of the SSL_CTX amounts to before the handshake.
            self._conn = self._connect(ctx, self._offered_session)
        else:
            raise ValueError("velk switches a connection's context only before the handshake or from its "
                             "server-name callback")
        self._context = ctx

    @property
    def session(self) -> Optional[SSLSession]:
        session = self._conn.session()
        return None if session is None else SSLSession(session, self._context)

    @session.setter
    def session(self, session: Any) -> None:
        session_for(self._context, session)  # refuses another context's session
        if self.server_side:
            raise ValueError("Cannot set session for server-side SSLSocket.")
        if self._handshake_done:
            raise ValueError("Cannot set session after handshake.")
        self._conn = self._connect(self._context, session)
        self._offered_session = session

    @property
    def session_reused(self) -> bool:
        return self._conn.session_reused()

    def client_fingerprint(self) -> Optional[_velk.Fingerprint]:
        if not self.server_side:
            raise ValueError("client_fingerprint() needs a server-side connection")
        return self._conn.observed_client_fingerprint()


class BioEngine(Engine):
    """Behind ``ssl.SSLObject``: the caller's ``ssl.MemoryBIO`` pipes are
    drained into the connection before each call and filled from it after."""

    def __init__(self, context: Any, incoming: ssl.MemoryBIO, outgoing: ssl.MemoryBIO, server_side: bool,
                 server_hostname: Optional[str], owner: Any, session: Any) -> None:
        super().__init__(context, server_side, server_hostname, owner, session)
        self._incoming = incoming
        self._outgoing = outgoing
        self._eof_passed = False
        self._own_pipes = False  # see use_own_pipes

    def _run(self, op: Callable[..., T], *args: Any, what: str = "read") -> T:
        if self._own_pipes:
            return self._run_on_own_pipes(op, *args)
        data = self._incoming.read()
        if data:
            if self.server_side and self._hello_part is not None:
                self._note_hello(data)
            self._in.write(data)
        if self._incoming.eof and not self._eof_passed:
            self._in.write_eof()
            self._eof_passed = True
        try:
            return self._step(op, *args)
        except _velk.CoreError as e:
            if e.args[0] == "WantRead" and self._eof_passed:
                # The connection needs bytes that the transport's end says
                # will never come (velk's pipes never report the end
                # themselves): what OpenSSL reports for an ended MemoryBIO.
                raise _errors.unexpected_eof() from None
            raise self._translate(e) from None
        finally:
            data = self._out.read()
            if data:
                if not self.server_side and self._hello_part is not None:
                    self._note_hello(data)
                self._send(data)

    # -- for a transport whose pipes nobody else reads (velk._aio_tls): the
    # socket's bytes go straight into the connection's pipe, and a read
    # after each feed takes all there is without an exception when there
    # is nothing.

    def use_own_pipes(self) -> None:
        """From now on the caller hands over the socket's bytes (feed,
        feed_eof) and takes the bytes to send (output, after each call):
        none pass through its MemoryBIOs, and the handshake steps without
        an exception while it waits (handshake_step)."""
        unread = self._incoming.read()
        if unread:
            self.feed(unread)
        sealed = self._outgoing.read()
        self._own_pipes = True
        if sealed:
            self._held_output = sealed

    _held_output = b""  # what the caller's outgoing pipe held when it stopped being used

    def _run_on_own_pipes(self, op: Callable[..., T], *args: Any) -> T:
        try:
            return self._step(op, *args)
        except _velk.CoreError as e:
            raise self._own_pipes_error(e) from None

    def _own_pipes_error(self, error: _velk.CoreError) -> Exception:
        if error.args[0] == "WantRead" and self._eof_passed:
            return _errors.unexpected_eof()  # as _run
        return self._translate(error)

    def output(self) -> bytes:
        """The sealed bytes to send, in order (own pipes only)."""
        data = self._out.read()
        if self._held_output:
            data, self._held_output = self._held_output + data, b""
        if data and not self.server_side and self._hello_part is not None:
            self._note_hello(data)
        return data

    def feed_eof(self) -> None:
        """The socket's end (own pipes only)."""
        if not self._eof_passed:
            self._in.write_eof()
            self._eof_passed = True

    def handshake_step(self) -> bool:
        """do_handshake(), but False while it waits for the peer's bytes
        (own pipes only)."""
        try:
            self._step(self._conn.do_handshake)
        except _velk.CoreError as e:
            if e.args[0] == "WantRead" and not self._eof_passed:
                return False
            raise self._own_pipes_error(e) from None
        self._handshake_done = True
        if self.server_side:
            self._send_tickets()
        return True

    def feed(self, data: bytes) -> None:
        if self._own_pipes:
            if self.server_side and self._hello_part is not None:
                self._note_hello(data)
            self._in.write(data)
            return
        if self._incoming.pending:
            # Bytes the caller's pipe holds came first (the records a
            # handshake gave back there): they keep their place.
            data = self._incoming.read() + data
        if self.server_side and self._hello_part is not None:
            self._note_hello(data)
        self._in.write(data)

    def read_available(self) -> bytes:
        """All the plaintext there is, b"" while the connection waits for
        more input; the peer's close_notify is SSLZeroReturnError, other
        ends and failures raise as read()."""
        if self._taken < self._plain.__len__():
            data = self._plain[self._taken:]
            self._plain, self._taken = b"", 0
            return data
        return self._transfer(self._drain_or_nothing, what="read")

    def _drain_or_nothing(self) -> bytes:
        try:
            return self._drain()
        except _velk.CoreError as e:
            if e.args[0] != "WantRead" or self._eof_passed:
                raise  # after the stream's end, what _run reports as an EOF
            return b""

    def _send(self, data: bytes) -> None:
        """Hands sealed bytes to the caller's outgoing pipe. A pipe the
        caller has ended (write_eof) takes no more: the bytes could never be
        sent, and the step's own outcome (an unwrap's SSLEOFError, say) is
        what the caller must see, as with the stdlib, whose BIO keeps them
        where nobody reads."""
        try:
            self._outgoing.write(data)
        except ssl.SSLError:  # MemoryBIO's one: "cannot write() after write_eof()"
            pass

    def do_handshake(self) -> None:
        super().do_handshake()
        self._give_back_unread()

    def _give_back_unread(self) -> None:
        """Returns the records that came after the handshake's last flight
        (a request sent with the client's Finished) to the caller's pipe,
        where OpenSSL, which reads one record at a time, leaves them: loops
        that read only while ``incoming.pending`` or ``pending()`` is not
        zero must see them."""
        if self._own_pipes or self._eof_passed or not self._in.pending:
            return  # with its own pipes, the caller reads the connection's
        unread = self._in.read()
        later = self._incoming.read()
        self._incoming.write(unread + later if later else unread)

    def _after_shutdown(self) -> None:
        unread = self._in.read()
        if unread:
            self._incoming.write(unread)  # what came after close_notify is the caller's again
        return None


@contextlib.contextmanager
def _holding(lock: Any, deadline: Optional[float], what: str) -> Iterator[None]:
    """Holds |lock|, waiting for it no longer than the deadline allows."""
    if deadline is None:
        lock.acquire()
    elif not lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
        raise socket.timeout(f"The {what} operation timed out")
    try:
        yield
    finally:
        lock.release()


class SocketEngine(Engine):
    """Behind ``ssl.SSLSocket``: reads one TLS record at a time from the
    socket, so that no byte hides from ``select()`` while the connection
    waits, and honours the socket's timeout (None blocks, 0 raises the want
    errors, a positive timeout is a deadline for the whole call)."""

    def __init__(self, context: Any, sock: socket.socket, server_side: bool, server_hostname: Optional[str],
                 owner: Any, session: Any) -> None:
        super().__init__(context, server_side, server_hostname, owner if owner is not None else sock, session)
        self._sock_ref = weakref.ref(sock)  # the SSLSocket itself, which holds us
        self._record = bytearray()  # a record read in part
        self._unsent = b""
        self._eof_seen = False
        # One thread may read while another writes, as with the stdlib's
        # sockets: records reach the socket in the order they were sealed
        # (taking them from the pipe and sending them is one step), and one
        # thread at a time assembles incoming records.
        self._send_lock = threading.Lock()
        self._receive_lock = threading.Lock()
        self._records_in = 0

    def _run(self, op: Callable[..., T], *args: Any, what: str = "read") -> T:
        deadline = self._deadline()
        if what != "write":
            return self._steps(op, args, deadline, what, self._send_out)
        # A writer seals and sends under the send lock, so a reader that
        # takes the lock finds only its own records in the pipe: it never
        # blocks sending a writer's data (with the peer's reader doing the
        # same, neither side would read again).
        with _holding(self._send_lock, deadline, what):
            result = self._steps(op, args, deadline, what, self._send_out_locked)
        self._send_out(deadline, what)  # what a reader sealed meanwhile
        return result

    def _transfer(self, op: Callable[..., T], *args: Any, what: str) -> T:
        # The stdlib's sockets report a reset or broken pipe under a read or
        # write as SSLEOFError (an empty read with suppress_ragged_eofs);
        # under a handshake or unwrap() as the OSError itself.
        try:
            return self._run(op, *args, what=what)
        except ConnectionError as e:
            raise _errors.connection_lost() from e

    def _send_tickets(self) -> None:
        try:
            super()._send_tickets()
        except ConnectionError:
            # The client has gone already (it may close as soon as its own
            # handshake is done): the handshake has succeeded all the same,
            # and the next read or write reports the end.
            with self._send_lock:
                self._unsent = b""

    def _steps(self, op: Callable[..., T], args: Tuple[Any, ...], deadline: Optional[float], what: str,
               send: Callable[[Optional[float], str], None]) -> T:
        while True:
            seen = self._records_in
            try:
                result = self._step(op, *args)
            except _velk.CoreError as e:
                if e.args[0] != "WantRead":
                    send(deadline, what)
                    raise self._translate(e) from None
                send(deadline, what)
                if self._eof_seen:
                    raise _errors.unexpected_eof() from None
                self._receive_record(deadline, what, seen)
                continue
            send(deadline, what)
            return result

    @property
    def _sock(self) -> socket.socket:
        sock = self._sock_ref()
        if sock is None:
            raise ValueError("the socket of this TLS connection is gone")
        return sock

    def _after_shutdown(self) -> socket.socket:
        owner: socket.socket = self.owner  # the SSLSocket, or the socket itself
        return owner

    def _deadline(self) -> Optional[float]:
        timeout = self._sock.gettimeout()
        return None if not timeout else time.monotonic() + timeout

    def _wait(self, deadline: Optional[float], for_write: bool, what: str) -> None:
        """Waits for the socket until the deadline of a socket with a
        positive timeout; blocking and non-blocking sockets go straight on."""
        if deadline is None:
            return
        remaining = deadline - time.monotonic()
        fd = self._sock.fileno()
        ready = remaining > 0 and (select.select([], [fd], [], remaining)[1] if for_write
                                   else select.select([fd], [], [], remaining)[0])
        if not ready:
            raise socket.timeout(f"The {what} operation timed out")

    def _receive_record(self, deadline: Optional[float], what: str, seen: int) -> None:
        """Feeds the connection one more record, unless another thread has
        fed one since the caller's step began (|seen|): that one first."""
        with _holding(self._receive_lock, deadline, what):
            if self._records_in == seen and not self._eof_seen:
                self._receive_record_locked(deadline, what)

    def _receive_record_locked(self, deadline: Optional[float], what: str) -> None:
        record = self._record
        while True:
            need = _HEADER - len(record)
            if need <= 0:
                if not _plausible_header(record):
                    break  # the engine refuses it at once (a plain-text reply, say): no wait for its "body"
                need = _HEADER + int.from_bytes(record[3:5], "big") - len(record)
                if need <= 0:
                    break
            self._wait(deadline, False, what)
            try:
                chunk = socket.socket.recv(self._sock, need)
            except BlockingIOError:
                raise _errors.want_read() from None
            except ConnectionError:
                # Nothing more will come: later reads end as at an end of
                # stream, without a record in part.
                record.clear()
                self._end_of_stream()
                raise
            if not chunk:
                if record:
                    self._in.write(bytes(record))
                    record.clear()
                self._end_of_stream()
                return
            record += chunk
        if self.server_side and self._hello_part is not None:
            self._note_hello(bytes(record))
        self._in.write(bytes(record))
        record.clear()
        self._records_in += 1

    def _end_of_stream(self) -> None:
        self._in.write_eof()
        self._eof_seen = True
        self._records_in += 1

    def _send_out(self, deadline: Optional[float], what: str) -> None:
        """Sends what the connection has sealed, in order. A thread that
        finds another sending leaves its records to that thread, which
        looks for more after letting go of the lock: a reader never waits
        behind a writer blocked on a peer that is itself writing."""
        while self._unsent or self._out.pending:
            if not self._send_lock.acquire(blocking=False):
                return
            try:
                self._send_out_locked(deadline, what)
            finally:
                self._send_lock.release()

    def _send_out_locked(self, deadline: Optional[float], what: str) -> None:
        while True:
            data = self._out.read()
            if data:
                if not self.server_side and self._hello_part is not None:
                    self._note_hello(data)
                self._unsent = self._unsent + data if self._unsent else data
            if not self._unsent:
                return
            self._wait(deadline, True, what)
            try:
                sent = socket.socket.send(self._sock, self._unsent)
            except BlockingIOError:
                raise _errors.want_write() from None
            self._unsent = self._unsent[sent:]
