"""``velk serve``: a TLS server that answers every HTTP/1.1 or HTTP/2
request with what the client's ClientHello (and, over HTTP/2, its first
flight) says of it, and logs one line per client as soon as its ClientHello
is seen, then one with the outcome.

Each connection is a plain asyncio stream whose TLS is one velk connection
driven through memory pipes here, rather than asyncio's SSL protocol: the
server sees the ClientHello the moment it arrives, knows the peer before the
handshake, holds small buffers, and leaves no reference cycle behind a
client that vanishes (thousands of scanners cost flat memory). Everything a
client sends is bounded: the handshake and every wait have a timeout, a
request head and the first HTTP/2 flight have a size limit, and HTTP/2
control frames have a budget."""
import asyncio
import hashlib
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
from typing import Any, Callable, Dict, List, Optional, Set, TextIO, Tuple

import _velk

from . import _errors
from ._capture_files import hello_bytes, ja3, ja3_hash
from ._context import SSLContext
from ._h2fingerprint import PREFACE, profile
from ._ja4 import ja4_and_raw, parse_hello
from ._ja4h import ja4h, ja4h_r
from ._names import named_record

HANDSHAKE_TIMEOUT = 10.0  # seconds for the whole TLS handshake
IDLE_TIMEOUT = 20.0  # seconds a client may stay silent, or leave our answer unread
READ_SIZE = 65536
HELLO_LIMIT = 65536  # a ClientHello longer than this is not kept for the log
REQUEST_HEAD_LIMIT = 65536  # an HTTP/1.1 request head
FIRST_FLIGHT_LIMIT = 1 << 20  # bytes of a first HTTP/2 flight kept for its fingerprint
CONTROL_FRAME_BUDGET = 10000  # HTTP/2 frames per connection that are not requests (+10 per request)


class ServeError(Exception):
    """A fault of the server's own setup (certificate, address)."""


# -- what the log and the answers say


def hello_row(raw: bytes) -> Dict[str, Any]:
    """What serve says of a ClientHello: SNI, offered ALPN, the published
    JA3 and JA4 (and JA4's raw form), the record's own JA3 and JA4, the
    record with names."""
    fp = _velk.Fingerprint.from_capture(raw)
    hello = parse_hello(raw)
    ja4, ja4_r = ja4_and_raw(hello)
    return {"sni": hello.server_name, "alpn": hello.alpn, "ja3": ja3(raw), "ja3_hash": ja3_hash(raw),
            "ja3_record": fp.ja3_string(), "ja4": ja4, "ja4_r": ja4_r, "ja4_record": fp.ja4_string(),
            "record": named_record(fp.to_dict())}


def http2_row(found: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """The client's Akamai HTTP/2 fingerprint and its MD5, and the JA4H of
    its first request (all None when its first flight did not show them)."""
    if found is None:
        return {"akamai": None, "akamai_hash": None, "ja4h": None, "ja4h_r": None}
    fingerprint = str(found["akamai"])
    headers = [(name, value) for name, value in found["headers"]]
    method = dict(headers).get(":method", "")
    return {"akamai": fingerprint, "akamai_hash": hashlib.md5(fingerprint.encode()).hexdigest(),
            "ja4h": ja4h(method, "2", headers), "ja4h_r": ja4h_r(method, "2", headers)}


class Log:
    """One line per event: a table row for people, a JSON object with
    --json. A closed output is ignored: the server goes on."""

    def __init__(self, as_json: bool, out: TextIO) -> None:
        self._as_json = as_json
        self._out = out

    def write(self, client: str, event: str, row: Dict[str, Any], text: str) -> None:
        line = json.dumps({"client": client, "event": event, **row}) if self._as_json else f"{client}  {event}  {text}"
        try:
            self._out.write(line + "\n")
            self._out.flush()
        except (OSError, ValueError):
            pass

    def hello(self, client: str, row: Dict[str, Any]) -> None:
        shown = {k: v for k, v in row.items() if k != "record"}
        self.write(client, "hello", shown, f"{row['sni'] or '-'}  {row['ja4']}")

    def outcome(self, client: str, event: str, row: Dict[str, Any], text: str) -> None:
        self.write(client, event, row, text)


# -- TLS over a stream, through memory pipes

_ALERTS = {10: "unexpected_message", 20: "bad_record_mac", 40: "handshake_failure", 42: "bad_certificate",
           43: "unsupported_certificate", 44: "certificate_revoked", 45: "certificate_expired",
           46: "certificate_unknown", 47: "illegal_parameter", 48: "unknown_ca", 50: "decode_error",
           51: "decrypt_error", 70: "protocol_version", 71: "insufficient_security", 80: "internal_error",
           86: "inappropriate_fallback", 90: "user_canceled", 109: "missing_extension", 112: "unrecognized_name",
           116: "certificate_required", 120: "no_application_protocol"}
_CERTIFICATE_ALERTS = {42, 43, 44, 45, 46, 48}


class PeerAlert(ssl.SSLError):
    """A TLS 1.3 client that refuses the server's certificate sends its
    alert before it has keys of its own, in the clear; BoringSSL expects an
    encrypted record there and reports a bad record length. The alert is
    read from the bytes instead."""

    refused_certificate = False

    @classmethod
    def read(cls, data: bytes) -> Optional["PeerAlert"]:
        """The alert in |data| when it is plaintext records: change_cipher_spec
        (middlebox compatibility) and then a two-byte alert."""
        at = 0
        while at + 5 <= len(data) and data[at] == 0x14:  # change_cipher_spec
            at += 5 + int.from_bytes(data[at + 3:at + 5], "big")
        if len(data) != at + 7 or data[at] != 0x15 or data[at + 3:at + 5] != b"\x00\x02":
            return None
        code = data[at + 6]
        name = _ALERTS.get(code, f"alert {code}")
        error = cls(ssl.SSL_ERROR_SSL, f"the client sent alert {name}")
        error.reason = name.upper()
        error.refused_certificate = code in _CERTIFICATE_ALERTS
        return error


class ClientGone(Exception):
    """The client closed the connection (closed is True) or stopped
    answering."""

    def __init__(self, text: str, closed: bool = False) -> None:
        super().__init__(text)
        self.closed = closed


class Tls:
    """The server side of one TLS connection over an asyncio stream's raw
    bytes: a velk connection fed through memory pipes."""

    def __init__(self, ctx: SSLContext, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._in, self._out = _velk.MemoryBio(), _velk.MemoryBio()
        self.conn = ctx._new_connection(self._in, self._out, True, None, None)
        self._reader, self._writer = reader, writer
        self._eof = False
        self._hello_part: Optional[bytearray] = bytearray()  # None once the hello is whole or given up
        self.hello: Optional[bytes] = None
        self.last_received = b""

    async def _flush(self) -> None:
        data = self._out.read()
        if data:
            self._writer.write(data)
            try:
                await asyncio.wait_for(self._writer.drain(), IDLE_TIMEOUT)
            except asyncio.TimeoutError:
                raise ClientGone("the client stopped reading") from None
            except ConnectionError:
                raise ClientGone("the client closed the connection (reset)", closed=True) from None

    async def _feed(self, timeout: float, what: str) -> None:
        if self._eof:  # the engine asks again after the end of the stream
            raise ClientGone(f"the client closed the connection {what}", closed=True)
        try:
            data = await asyncio.wait_for(self._reader.read(READ_SIZE), timeout)
        except asyncio.TimeoutError:
            raise ClientGone(f"the client sent nothing for {timeout:g} s {what}") from None
        except ConnectionError:
            raise ClientGone(f"the client closed the connection {what} (reset)", closed=True) from None
        if not data:
            self._eof = True
            self._in.write_eof()
            return
        self._note_hello(data)
        self.last_received = data
        self._in.write(data)

    def _note_hello(self, data: bytes) -> None:
        part = self._hello_part
        if part is None:
            return
        part += data
        try:
            self.hello = hello_bytes(bytes(part))
        except ValueError:
            self._hello_part = None
            return
        if self.hello is not None or len(part) > HELLO_LIMIT:
            self._hello_part = None

    async def handshake(self, on_hello: Callable[[bytes], None]) -> None:
        """Runs the handshake; calls on_hello(raw) once the ClientHello has
        come whole. Raises ClientGone or ssl.SSLError."""
        deadline = asyncio.get_running_loop().time() + HANDSHAKE_TIMEOUT
        told = False
        while True:
            try:
                self.conn.do_handshake()
                done = True
            except _velk.CoreError as e:
                if e.args[0] != "WantRead":
                    await self._flush_quietly()  # the alert
                    raise PeerAlert.read(self.last_received) or _errors.translate(e) from None
                done = False
            finally:
                if not told and self.hello is not None:
                    told = True
                    on_hello(self.hello)
            await self._flush()
            if done:
                return
            remaining = deadline - asyncio.get_running_loop().time()
            if remaining <= 0:
                raise ClientGone(f"the handshake took more than {HANDSHAKE_TIMEOUT:g} s")
            await self._feed(remaining, "during the handshake")

    async def _flush_quietly(self) -> None:
        try:
            await self._flush()
        except (ClientGone, OSError):
            pass

    async def recv(self) -> bytes:
        """Application data; b"" once the client has closed."""
        while True:
            try:
                return self.conn.read(READ_SIZE)
            except _velk.CoreError as e:
                if e.args[0] in ("ZeroReturn", "Eof"):
                    return b""
                if e.args[0] != "WantRead":
                    raise _errors.translate(e) from None
            await self._flush()
            if self._eof:
                return b""
            await self._feed(IDLE_TIMEOUT, "before its request")

    async def send(self, data: bytes) -> None:
        if data:
            try:
                self.conn.write(data)
            except _velk.CoreError as e:
                raise _errors.translate(e) from None
            await self._flush()

    async def close(self) -> None:
        """Sends close_notify (best effort) and closes the stream."""
        try:
            self.conn.shutdown()
            await self._flush()
        except (_velk.CoreError, ClientGone, OSError):
            pass
        self._writer.close()


# -- HTTP/1.1


async def answer_http1(tls: Tls, body: Callable[[], bytes]) -> Tuple[int, Optional[str]]:
    """Answers requests until the client closes or asks to; returns how
    many were answered, and why the connection ended when the client did
    not close it. A request body is read and dropped."""
    answered = [0]
    try:
        await _serve_http1(tls, body, answered)
    except ClientGone as e:
        return answered[0], None if e.closed else str(e)
    return answered[0], None


async def _serve_http1(tls: Tls, body: Callable[[], bytes], count: List[int]) -> None:
    buffer = bytearray()
    while True:
        end = buffer.find(b"\r\n\r\n")
        while end < 0:
            if len(buffer) > REQUEST_HEAD_LIMIT:
                await tls.send(b"HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
                               b"connection: close\r\n\r\n")
                return
            searched = max(0, len(buffer) - 3)
            data = await tls.recv()
            if not data:
                return
            buffer += data
            end = buffer.find(b"\r\n\r\n", searched)
        head = bytes(buffer[:end]).lower()
        del buffer[:end + 4]
        fields = dict(line.partition(b":")[::2] for line in head.split(b"\r\n")[1:])
        chunked = b"chunked" in fields.get(b"transfer-encoding", b"")
        try:
            length = int(fields.get(b"content-length", b"0").strip() or b"0")
        except ValueError:
            length = -1
        close = chunked or length < 0 or b"close" in fields.get(b"connection", b"")
        payload = body()
        await tls.send(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n%s\r\n%s"
                       % (len(payload), b"connection: close\r\n" if close else b"", payload))
        count[0] += 1
        if close:
            return
        while length > 0:  # the body: read and dropped
            if not buffer:
                buffer += await tls.recv()
                if not buffer:
                    return
            taken = min(length, len(buffer))
            del buffer[:taken]
            length -= taken


# -- HTTP/2


class FirstFlight:
    """A client's first HTTP/2 flight up to the end of its first request's
    header block (HEADERS and its CONTINUATION frames), at most
    FIRST_FLIGHT_LIMIT bytes; each byte is looked at once."""

    def __init__(self) -> None:
        self._data = bytearray()
        self._at = len(PREFACE)  # the next frame's start
        self._end: Optional[int] = None
        self.over = False

    @property
    def done(self) -> bool:
        return self._end is not None or self.over

    def feed(self, chunk: bytes) -> None:
        if self.done:
            return
        self._data += chunk
        if len(self._data) > FIRST_FLIGHT_LIMIT:
            self.over, self._data = True, bytearray()
            return
        data = self._data
        while self._at + 9 <= len(data):
            length = int.from_bytes(data[self._at:self._at + 3], "big")
            end = self._at + 9 + length
            if end > len(data):
                return
            kind, flags = data[self._at + 3], data[self._at + 4]
            self._at = end
            if kind in (_HEADERS, _CONTINUATION) and flags & _END_HEADERS:
                self._end = end
                return

    def profile(self) -> Optional[Dict[str, Any]]:
        """What the flight says of the client (velk._h2fingerprint), or None."""
        if self._end is None:
            return None
        return profile(joined_header_block(bytes(self._data[:self._end])))


_HEADERS, _CONTINUATION = 0x1, 0x9
_END_HEADERS, _PADDED, _PRIORITY_FLAG = 0x4, 0x8, 0x20


def joined_header_block(flight: bytes) -> bytes:
    """|flight| with a HEADERS frame and its CONTINUATION frames made one
    HEADERS frame (padding dropped), so that the fingerprint reads a header
    block that spans frames."""
    out, at, opened = bytearray(flight[:len(PREFACE)]), len(PREFACE), None
    while at + 9 <= len(flight):
        length, kind, flags = int.from_bytes(flight[at:at + 3], "big"), flight[at + 3], flight[at + 4]
        payload = flight[at + 9:at + 9 + length]
        frame = flight[at:at + 9 + length]
        at += 9 + length
        if kind == _HEADERS and not flags & _END_HEADERS and opened is None:
            pad = payload[0] if flags & _PADDED and payload else 0
            body = payload[1:] if flags & _PADDED else payload
            opened = (frame[5:9], flags & _PRIORITY_FLAG, bytearray(body[:len(body) - pad]))
        elif kind == _CONTINUATION and opened is not None:
            opened[2].extend(payload)
            if flags & _END_HEADERS:
                stream, priority, block = opened
                out += len(block).to_bytes(3, "big") + bytes([_HEADERS, _END_HEADERS | priority]) + stream + block
                opened = None
        else:
            out += frame
    return bytes(out)


class Http2Answer:
    """The server side of one HTTP/2 connection (h2): answers every request
    with the body, sending as the client's flow-control windows allow."""

    def __init__(self) -> None:
        import h2.config
        import h2.connection
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.conn.initiate_connection()
        self.answered = 0
        self._pending: Dict[int, memoryview] = {}  # stream: body still to send
        self._budget = CONTROL_FRAME_BUDGET

    def receive(self, data: bytes, body: Callable[[], bytes]) -> bool:
        """Handles the client's bytes; False once the connection is over.
        Raises h2's ProtocolError (a GOAWAY is then waiting to be sent)."""
        import h2.errors
        import h2.events
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.StreamEnded):
                self.conn.send_headers(event.stream_id, [(":status", "200"), ("content-type", "application/json"),
                                                         ("content-length", str(len(payload := body())))])
                self._pending[event.stream_id] = memoryview(payload)
                self.answered += 1
                self._budget += 10  # a request's own SETTINGS, WINDOW_UPDATE and PRIORITY frames
            elif isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self._pending.pop(event.stream_id, None)
            elif isinstance(event, h2.events.ConnectionTerminated):
                return False
            if not isinstance(event, (h2.events.RequestReceived, h2.events.StreamEnded, h2.events.DataReceived)):
                self._budget -= 1
        if self._budget < 0:
            self.conn.close_connection(h2.errors.ErrorCodes.ENHANCE_YOUR_CALM, b"too many control frames")
            return False
        self._send_pending()
        return True

    def _send_pending(self) -> None:
        for stream in list(self._pending):
            rest = self._pending[stream]
            size = min(len(rest), self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            while size > 0:
                self.conn.send_data(stream, rest[:size].tobytes(), end_stream=size == len(rest))
                rest = rest[size:]
                size = min(len(rest), self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if len(rest) == 0:
                del self._pending[stream]
            else:
                self._pending[stream] = rest

    def goaway(self, code: int, text: bytes) -> None:
        self.conn.close_connection(code, text)


async def answer_http2(tls: Tls, observed: Dict[str, Any]) -> Tuple[int, Optional[str]]:
    """Serves one HTTP/2 connection: the first flight gives the client's
    HTTP/2 fingerprint (observed["http2"]); every request is answered.
    Returns the number answered and the reason the connection ended, None
    when the client closed it."""
    answer = Http2Answer()
    try:
        return await _serve_http2(tls, answer, observed)
    except ClientGone as e:
        return answer.answered, None if e.closed else str(e)


async def _serve_http2(tls: Tls, answer: "Http2Answer", observed: Dict[str, Any]) -> Tuple[int, Optional[str]]:
    import h2.errors
    import h2.exceptions
    flight = FirstFlight()
    observed["http2"] = http2_row(None)

    def body() -> bytes:
        if flight.done and observed["http2"]["akamai"] is None:
            observed["http2"] = http2_row(flight.profile())
        return (json.dumps(observed, indent=1) + "\n").encode()

    await tls.send(answer.conn.data_to_send())
    reason: Optional[str] = None
    start = bytearray()  # the client's first bytes, held against the preface
    while True:
        try:
            data = await tls.recv()
        except ClientGone as e:
            if not e.closed:
                answer.goaway(h2.errors.ErrorCodes.NO_ERROR, b"idle")
                reason = str(e)
            data = b""
        if not data:
            await tls.send(answer.conn.data_to_send())
            return answer.answered, reason
        if len(start) < len(PREFACE):
            start += data[:len(PREFACE) - len(start)]
            if not PREFACE.startswith(bytes(start)):  # h2 raises here without a GOAWAY of its own
                answer.goaway(h2.errors.ErrorCodes.PROTOCOL_ERROR, b"expected the HTTP/2 client preface")
                await tls.send(answer.conn.data_to_send())
                return 0, f"not HTTP/2 after h2 was selected (it began {bytes(start[:16])!r})"
        flight.feed(data)
        try:
            going = answer.receive(data, body)
        except h2.exceptions.ProtocolError as e:
            going, reason = False, f"HTTP/2 protocol error: {e}"
        await tls.send(answer.conn.data_to_send())
        if not going:
            return answer.answered, reason or "the client ended the HTTP/2 connection"


# -- one client


def _peer(writer: asyncio.StreamWriter) -> str:
    peer = writer.get_extra_info("peername")
    if not isinstance(peer, tuple) or len(peer) < 2:
        return "unknown"  # the socket was gone before we asked
    host = f"[{peer[0]}]" if ":" in str(peer[0]) else str(peer[0])
    return f"{host}:{peer[1]}"


def _handshake_failure(error: Exception) -> str:
    text = str(error)
    reason = getattr(error, "reason", None) or ""
    if getattr(error, "refused_certificate", False) or any(
            word in reason for word in ("ALERT_UNKNOWN_CA", "ALERT_BAD_CERTIFICATE", "ALERT_CERTIFICATE_UNKNOWN",
                                        "ALERT_UNSUPPORTED_CERTIFICATE", "ALERT_CERTIFICATE_EXPIRED")):
        text += " (the client refused the certificate)"
    return f"TLS handshake failed: {text}"


async def serve_client(ctx: SSLContext, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                       log: Log) -> None:
    """One client from its first byte to its outcome line; never raises."""
    client = _peer(writer)
    observed: Dict[str, Any] = {}
    outcome, row, text = "failed", {}, ""
    tls: Optional[Tls] = None
    try:
        tls = Tls(ctx, reader, writer)

        def on_hello(raw: bytes) -> None:
            try:
                observed.update(hello_row(raw))
            except ValueError:
                return  # BoringSSL's parser reports what ours refused
            log.hello(client, observed)

        try:
            await tls.handshake(on_hello)
        except (ssl.SSLError, OSError) as e:
            text = _handshake_failure(e) if observed else f"no ClientHello: {_handshake_failure(e)}"
            return
        except ClientGone as e:
            text = str(e) if observed else f"no ClientHello: {e}"
            return
        cipher = tls.conn.cipher()
        alpn = tls.conn.selected_alpn()
        observed.update({"alpn_selected": alpn, "version": tls.conn.version(), "cipher": cipher[0] if cipher else None})
        row = {"alpn_selected": alpn, "version": observed["version"], "cipher": observed["cipher"]}
        if alpn == "h2":
            answered, reason = await answer_http2(tls, observed)
            row["http2"] = observed["http2"]
        else:
            answered, reason = await answer_http1(tls, lambda: (json.dumps(observed, indent=1) + "\n").encode())
        row["requests"] = answered
        outcome = "answered" if answered else "closed"
        text = f"{alpn or 'http/1.1'}  {answered} request{'' if answered == 1 else 's'}"
        if reason:
            outcome, text = ("failed" if not answered else outcome), f"{text}; {reason}"
            row["reason"] = reason
    except ClientGone as e:
        text = str(e)
    except (ssl.SSLError, OSError) as e:
        text = f"connection failed: {e}"
    except Exception as e:  # a fault of ours: one line, the server goes on
        text = f"internal error: {type(e).__name__}: {e}"
    finally:
        if outcome == "failed":
            row["reason"] = text
        log.outcome(client, outcome, row, text)
        if tls is not None:
            await _quietly(tls.close())
        else:
            writer.close()
        _break_transport_cycle(writer)
        error = reader.exception()
        if error is not None:  # its traceback holds the frames that hold the reader
            error.__traceback__ = None


def _break_transport_cycle(writer: asyncio.StreamWriter) -> None:
    """asyncio's selector transport keeps a bound method of itself (its read
    callback), a cycle that only the collector frees; once the transport is
    closed it never reads again, so dropping it frees the connection now."""
    transport = writer.transport
    if transport.is_closing() and "_read_ready_cb" in vars(transport):
        vars(transport)["_read_ready_cb"] = None


async def _quietly(step: Any) -> None:
    try:
        await step
    except Exception:
        pass


# -- the server


def self_signed(directory: str, host: str) -> str:
    """A certificate and key for |host| made with the openssl command, in
    one file readable by its owner only (it holds the private key)."""
    path = os.path.join(directory, "velk-serve.pem")
    for name in (path, path + ".crt"):
        os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "7", "-subj", f"/CN={host}", "-addext", f"subjectAltName=DNS:{host},DNS:localhost,"
                    "IP:127.0.0.1", "-keyout", path, "-out", path + ".crt"], check=True, capture_output=True)
    os.chmod(path, 0o600)  # whatever mode openssl gave it
    with open(path + ".crt", "rb") as cert, open(path, "ab") as both:
        both.write(cert.read())
    return path


def _http2_available() -> bool:
    try:
        import h2.connection  # noqa: F401
    except ImportError:
        return False
    return True


async def run(host: str, port: int, certfile: str, keyfile: Optional[str], log: Log,
              ready: Optional[Callable[[int], None]] = None) -> None:
    ctx = SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    ctx.set_alpn_protocols(["h2", "http/1.1"] if _http2_available() else ["http/1.1"])

    clients: Set["asyncio.Task[Any]"] = set()

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        if task is not None:
            clients.add(task)
        try:
            await serve_client(ctx, reader, writer, log)
        except asyncio.CancelledError:
            pass  # stopping: the client's line is written; a cancelled handler makes asyncio print a traceback
        finally:
            if task is not None:
                clients.discard(task)

    server = await asyncio.start_server(handle, host, port, limit=READ_SIZE)
    bound = server.sockets[0].getsockname()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(signum, stop.set)
        except (RuntimeError, ValueError, NotImplementedError):
            pass  # not the main thread: the caller stops us
    if ready is not None:
        ready(bound[1])
    async with server:
        await stop.wait()
        server.close()
        for task in list(clients):
            task.cancel()
        await asyncio.gather(*clients, return_exceptions=True)


def serve(host: str, port: int, cert: Optional[str], key: Optional[str], as_json: bool, out: TextIO) -> int:
    """The ``velk serve`` command; ServeError for a bad certificate or address."""
    def ready(bound: int) -> None:
        print(f"velk: serving on https://{host}:{bound}/", file=sys.stderr, flush=True)

    with tempfile.TemporaryDirectory(prefix="velk-serve-") as directory:
        if cert is None:
            try:
                cert = self_signed(directory, host)
            except (OSError, subprocess.CalledProcessError) as e:
                raise ServeError(f"cannot make a certificate with openssl ({e}); give --cert and --key") from None
        try:
            asyncio.run(run(host, port, cert, key, Log(as_json, out), ready))
        except OSError as e:
            raise ServeError(f"{host}:{port}: {e.strerror or e}") from None
        except (ssl.SSLError, _velk.CoreError) as e:
            raise ServeError(f"{cert}: {e}") from None
        except KeyboardInterrupt:
            pass
    return 0


__all__: List[str] = []
