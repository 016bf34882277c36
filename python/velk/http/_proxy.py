"""Tunnels through proxies, blocking and asyncio: HTTP CONNECT (over TCP to
an ``http://`` proxy, or over TLS to an ``https://`` one), SOCKS5 (no
authentication or username/password; ``socks5://`` resolves the target
here, ``socks5h://`` lets the proxy resolve it) and SOCKS4a (``socks4a://``;
``socks4://`` resolves here, IPv4 only).

    stream = open_tunnel("socks5h://127.0.0.1:1080", "example.org", 443, timeout=10)
    reader, writer = await open_tunnel_async("http://user:pw@proxy:3128", "example.org", 443, timeout=10)

What comes back is a byte stream to the target on which the caller starts
its own TLS: a connected ``socket.socket`` (or, through an https proxy, a
``TlsSocket`` with the same recv/sendall/settimeout/close), or an asyncio
reader and writer (``start_tls`` upgrades them). Every handshake runs
under one deadline, the timeout given; failures are ``ProxyError`` (an
``OSError``) naming the reason, a proxy that does not answer in time
``ProxyTimeout`` (also a ``TimeoutError``).

The handshakes are written once, as generators of I/O steps (send, read
exactly n bytes, read up to a marker), which a blocking and an asyncio
driver run."""
import asyncio
import base64
import ipaddress
import socket
import ssl
import sys
import time
from typing import Any, Callable, Generator, List, NamedTuple, Optional, Sequence, Tuple, Union
from urllib.parse import unquote, urlsplit

from .. import _aio_tls

from ._tls import TlsStream, tls_over

SCHEMES = ("http", "https", "socks5", "socks5h", "socks4", "socks4a")
_DEFAULT_PORTS = {"http": 80, "https": 443, "socks5": 1080, "socks5h": 1080, "socks4": 1080, "socks4a": 1080}
_MAX_RESPONSE_HEAD = 1 << 16  # a CONNECT answer's status line and headers
_END_OF_HEAD = b"\r\n\r\n"

_SOCKS5_REPLIES = {
    1: "general SOCKS server failure",
    2: "connection not allowed by ruleset",
    3: "network unreachable",
    4: "host unreachable",
    5: "connection refused",
    6: "TTL expired",
    7: "command not supported",
    8: "address type not supported",
}
_SOCKS4_REPLIES = {
    0x5B: "request rejected or failed",
    0x5C: "the proxy cannot reach the client's identd",
    0x5D: "the client's identd reported another user",
}


class ProxyError(ConnectionError):
    """The proxy refused the tunnel, failed, or spoke something else."""


class ProxyTimeout(ProxyError, TimeoutError):
    """The proxy did not answer within the timeout."""


class ProxyURL(NamedTuple):
    """A parsed proxy URL; ``repr`` masks the password."""

    scheme: str
    host: str
    port: int
    username: Optional[str] = None
    password: Optional[str] = None

    def __repr__(self) -> str:
        auth = f"{self.username}:********@" if self.username is not None else ""
        return f"ProxyURL('{self.scheme}://{auth}{self.address}')"

    @property
    def address(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"


def parse_proxy(url: Union[str, ProxyURL], auth: Optional[Tuple[str, str]] = None) -> ProxyURL:
    """|url| as a ProxyURL; ``auth`` (username, password) replaces the
    URL's credentials. A URL without a scheme is an http proxy."""
    if isinstance(url, ProxyURL):
        return url._replace(username=auth[0], password=auth[1]) if auth else url
    text = str(url)
    parts = urlsplit(text if "://" in text else "http://" + text)
    scheme = parts.scheme.lower()
    if scheme not in SCHEMES:
        raise ValueError(f"proxy URLs take the schemes {', '.join(SCHEMES)}, not {scheme!r}")
    if not parts.hostname:
        raise ValueError(f"the proxy URL {text!r} names no host")
    try:
        port = parts.port or _DEFAULT_PORTS[scheme]
    except ValueError as e:
        raise ValueError(f"the proxy URL {text!r} has a bad port: {e}") from None
    username = None if parts.username is None else unquote(parts.username)
    password = None if parts.password is None else unquote(parts.password)
    if auth is not None:
        username, password = auth
    if username is not None and password is None:
        password = ""
    return ProxyURL(scheme, parts.hostname, port, username, password)


def basic_auth(proxy: ProxyURL) -> Optional[str]:
    """The Proxy-Authorization value for the URL's credentials, or None."""
    if proxy.username is None:
        return None
    token = f"{proxy.username}:{proxy.password or ''}".encode("utf-8")
    return "Basic " + base64.b64encode(token).decode("ascii")


def authority(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def connect_request(host: str, port: int, headers: Optional[Sequence[Tuple[str, str]]] = None,
                    proxy: Optional[ProxyURL] = None) -> bytes:
    """The CONNECT request: its header lines as given (a browser's, in its
    order and case), or just Host; Proxy-Authorization last when the
    proxy URL carries credentials and the lines have none."""
    target = authority(host, port)
    lines: List[Tuple[str, str]] = list(headers) if headers is not None else [("Host", target)]
    credentials = basic_auth(proxy) if proxy is not None else None
    if credentials and not any(name.lower() == "proxy-authorization" for name, _ in lines):
        lines.append(("Proxy-Authorization", credentials))
    for name, value in lines:
        if any(c in name + value for c in "\r\n\0"):
            raise ValueError(f"a CONNECT header line cannot hold CR, LF or NUL: {name!r}")
    head = f"CONNECT {target} HTTP/1.1\r\n" + "".join(f"{name}: {value}\r\n" for name, value in lines) + "\r\n"
    return head.encode("latin-1")


# -- the handshakes, as steps


class _Send(NamedTuple):
    data: bytes


class _Exact(NamedTuple):
    size: int


class _Until(NamedTuple):
    marker: bytes
    limit: int


_Step = Union[_Send, _Exact, _Until]
_Handshake = Generator[_Step, bytes, None]


def _http_connect(request: bytes, target: str, with_credentials: bool) -> _Handshake:
    yield _Send(request)
    head = yield _Until(_END_OF_HEAD, _MAX_RESPONSE_HEAD)
    status_line = head.split(b"\r\n", 1)[0].decode("latin-1")
    fields = status_line.split(" ", 2)
    if len(fields) < 2 or not fields[0].startswith("HTTP/1.") or not fields[1].isdigit():
        raise ProxyError(f"the proxy answered CONNECT with something else than HTTP: {status_line[:80]!r}")
    code = int(fields[1])
    if 200 <= code < 300:
        return
    reason = f"{code} {fields[2] if len(fields) > 2 else ''}".strip()
    if code == 407:
        if with_credentials:
            raise ProxyError(f"the proxy refused the credentials given for the tunnel to {target} ({reason})")
        raise ProxyError(f"the proxy wants credentials for the tunnel to {target} ({reason}): give them in "
                         "the proxy URL (http://user:password@host:port)")
    raise ProxyError(f"the proxy refused the tunnel to {target} ({reason})")


def _socks5_address(host: str, resolved: Optional[str]) -> bytes:
    name = resolved if resolved is not None else host
    try:
        ip = ipaddress.ip_address(name)
    except ValueError:
        encoded = name.encode("idna")
        if not 0 < len(encoded) < 256:
            raise ProxyError(f"SOCKS5 cannot carry the host name {host!r}") from None
        return b"\x03" + bytes([len(encoded)]) + encoded
    return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed


def _socks5(proxy: ProxyURL, host: str, port: int, resolved: Optional[str]) -> _Handshake:
    methods = b"\x00\x02" if proxy.username is not None else b"\x00"
    yield _Send(b"\x05" + bytes([len(methods)]) + methods)
    version, method = (yield _Exact(2))
    if version != 5:
        raise ProxyError(f"the proxy does not speak SOCKS5 (version byte {version})")
    if method == 0x02 and proxy.username is not None:
        user = proxy.username.encode("utf-8")
        password = (proxy.password or "").encode("utf-8")
        if len(user) > 255 or len(password) > 255:
            raise ProxyError("SOCKS5 takes user names and passwords of at most 255 bytes")
        yield _Send(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
        _, status = (yield _Exact(2))
        if status != 0:
            raise ProxyError(f"the SOCKS5 proxy refused the user name and password (status {status})")
    elif method == 0xFF:
        wanted = "no authentication or username/password" if proxy.username else "no authentication"
        raise ProxyError(f"the SOCKS5 proxy accepts none of the methods offered ({wanted})")
    elif method != 0x00:
        raise ProxyError(f"the SOCKS5 proxy chose a method that was not offered ({method})")
    yield _Send(b"\x05\x01\x00" + _socks5_address(host, resolved) + port.to_bytes(2, "big"))
    version, reply, _, kind = (yield _Exact(4))
    if version != 5:
        raise ProxyError(f"the proxy does not speak SOCKS5 (version byte {version})")
    if reply != 0:
        reason = _SOCKS5_REPLIES.get(reply, f"reply code {reply}")
        raise ProxyError(f"the SOCKS5 proxy could not open {authority(host, port)}: {reason}")
    if kind == 1:
        yield _Exact(4 + 2)
    elif kind == 4:
        yield _Exact(16 + 2)
    elif kind == 3:
        size = (yield _Exact(1))[0]
        yield _Exact(size + 2)
    else:
        raise ProxyError(f"the SOCKS5 proxy answered with an unknown address type ({kind})")


def _socks4(proxy: ProxyURL, host: str, port: int, resolved: Optional[str]) -> _Handshake:
    user = (proxy.username or "").encode("utf-8")
    if resolved is not None:
        try:
            packed = ipaddress.IPv4Address(resolved).packed
        except ValueError:
            raise ProxyError(f"SOCKS4 carries IPv4 addresses only, not {resolved}") from None
        tail = b""
    else:
        packed, tail = b"\x00\x00\x00\x01", host.encode("idna") + b"\x00"
    yield _Send(b"\x04\x01" + port.to_bytes(2, "big") + packed + user + b"\x00" + tail)
    version, reply = (yield _Exact(8))[:2]
    if version != 0:
        raise ProxyError(f"the proxy does not speak SOCKS4 (version byte {version})")
    if reply != 0x5A:
        reason = _SOCKS4_REPLIES.get(reply, f"reply code {reply}")
        raise ProxyError(f"the SOCKS4 proxy could not open {authority(host, port)}: {reason}")


def _local_name(proxy: ProxyURL, host: str) -> bool:
    """True when the target's name is resolved here rather than by the proxy."""
    if proxy.scheme in ("socks5", "socks4"):
        try:
            ipaddress.ip_address(host)
            return False
        except ValueError:
            return True
    return False


def _handshake(proxy: ProxyURL, host: str, port: int, resolved: Optional[str],
               headers: Optional[Sequence[Tuple[str, str]]]) -> _Handshake:
    if proxy.scheme in ("http", "https"):
        request = connect_request(host, port, headers, proxy)
        return _http_connect(request, authority(host, port), b"\r\nproxy-authorization:" in request.lower())
    if proxy.scheme.startswith("socks5"):
        return _socks5(proxy, host, port, resolved)
    return _socks4(proxy, host, port, resolved)


def _closed() -> ProxyError:
    return ProxyError("the proxy closed the connection during its handshake")


def _timed_out(proxy: ProxyURL) -> ProxyTimeout:
    return ProxyTimeout(f"the proxy at {proxy.address} did not answer in time")


# -- blocking


class _Deadline:
    def __init__(self, timeout: Optional[float]) -> None:
        self._end = None if timeout is None else time.monotonic() + timeout

    def left(self) -> Optional[float]:
        return None if self._end is None else max(0.0, self._end - time.monotonic())


def _recv_exact(stream: Any, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = stream.recv(size - len(data))
        if not chunk:
            raise _closed()
        data += chunk
    return data


def _recv_until(stream: Any, marker: bytes, limit: int) -> bytes:
    """Up to and with |marker|, and not a byte more: what follows is the
    tunnel's. A plain socket is peeked at; a TLS one read a byte at a time
    (its records are already buffered, so that costs no system calls)."""
    data = b""
    peek = isinstance(stream, socket.socket)
    while not data.endswith(marker):
        if len(data) >= limit:
            raise ProxyError(f"the proxy's answer is longer than {limit} bytes")
        if peek:
            chunk = stream.recv(limit, socket.MSG_PEEK)
            if not chunk:
                raise _closed()
            end = (data + chunk).find(marker)
            take = len(chunk) if end < 0 else end + len(marker) - len(data)
            data += _recv_exact(stream, take)
        else:
            chunk = stream.recv(1)
            if not chunk:
                raise _closed()
            data += chunk
    return data


def _drive(stream: Any, handshake: _Handshake, deadline: _Deadline) -> None:
    reply: Optional[bytes] = None  # a generator starts on None
    while True:
        try:
            step = handshake.send(reply)  # type: ignore[arg-type]
        except StopIteration:
            return
        left = deadline.left()
        if left == 0:
            raise socket.timeout("timed out")
        stream.settimeout(left)
        reply = b""
        if isinstance(step, _Send):
            stream.sendall(step.data)
        elif isinstance(step, _Exact):
            reply = _recv_exact(stream, step.size)
        else:
            reply = _recv_until(stream, step.marker, step.limit)


def _resolve(host: str, port: int) -> str:
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except OSError as e:
        raise ProxyError(f"cannot resolve {host!r} for the proxy: {e}") from None
    return str(infos[0][4][0])


def connect_proxy(proxy: Union[str, ProxyURL], timeout: Optional[float] = None, *,
                  ssl_context: Optional[ssl.SSLContext] = None) -> Any:
    """A blocking connection to the proxy itself (TLS for an https proxy):
    for requests in absolute form to http:// targets."""
    url = parse_proxy(proxy)
    return _connect(url, _Deadline(timeout), ssl_context)


def _connect(url: ProxyURL, deadline: _Deadline, ssl_context: Optional[ssl.SSLContext]) -> Any:
    try:
        sock = socket.create_connection((url.host, url.port), timeout=deadline.left())
    except socket.timeout:
        raise _timed_out(url) from None
    except OSError as e:
        raise ProxyError(f"cannot connect to the proxy at {url.address}: {e.strerror or e}") from None
    if url.scheme != "https":
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock
    return _guarded(url, sock, lambda: _tls_to_proxy(url, sock, deadline, ssl_context))


def _tls_to_proxy(url: ProxyURL, sock: socket.socket, deadline: _Deadline,
                  ssl_context: Optional[ssl.SSLContext]) -> TlsStream:
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(deadline.left())
    stream = tls_over(sock, ssl_context or ssl.create_default_context(), url.host)
    if stream.selected_alpn_protocol() not in (None, "http/1.1"):
        raise ProxyError(f"the proxy chose {stream.selected_alpn_protocol()}: velk speaks HTTP/1.1 to proxies")
    return stream


def _guarded(url: ProxyURL, stream: Any, step: Callable[[], Any]) -> Any:
    """step(), closing |stream| and raising ProxyError or ProxyTimeout if
    it fails."""
    try:
        return step()
    except socket.timeout:
        stream.close()
        raise _timed_out(url) from None
    except ProxyError:
        stream.close()
        raise
    except ssl.SSLError as e:
        stream.close()
        raise ProxyError(f"TLS to the proxy at {url.address} failed: {e}") from None
    except OSError as e:
        stream.close()
        raise ProxyError(f"the connection to the proxy at {url.address} failed: {e}") from None
    except BaseException:
        stream.close()
        raise


def open_tunnel(proxy: Union[str, ProxyURL], host: str, port: int, timeout: Optional[float] = None, *,
                ssl_context: Optional[ssl.SSLContext] = None,
                headers: Optional[Sequence[Tuple[str, str]]] = None) -> Any:
    """A blocking byte stream to host:port through |proxy|, within |timeout|
    seconds. ``ssl_context`` is the TLS to an https proxy (a
    velk.SSLContext for a shaped ClientHello; the default verifies with the
    system's CAs); ``headers`` the CONNECT request's header lines."""
    url = parse_proxy(proxy)
    deadline = _Deadline(timeout)
    stream = _connect(url, deadline, ssl_context)

    def handshake() -> Any:
        resolved = _resolve(host, port) if _local_name(url, host) else None
        _drive(stream, _handshake(url, host, port, resolved, headers), deadline)
        return stream

    return _guarded(url, stream, handshake)


# -- asyncio


async def _drive_async(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, handshake: _Handshake) -> None:
    reply: Optional[bytes] = None  # a generator starts on None
    while True:
        try:
            step = handshake.send(reply)  # type: ignore[arg-type]
        except StopIteration:
            return
        reply = b""
        try:
            if isinstance(step, _Send):
                writer.write(step.data)
                await writer.drain()
            elif isinstance(step, _Exact):
                reply = await reader.readexactly(step.size)
            else:
                reply = await reader.readuntil(step.marker)
        except asyncio.IncompleteReadError:
            raise _closed() from None
        except asyncio.LimitOverrunError:
            raise ProxyError("the proxy's answer is too long") from None


async def _within(awaitable: Any, timeout: Optional[float]) -> Any:
    """|awaitable| under |timeout| (asyncio.TimeoutError after it).
    asyncio.wait_for before 3.12 can drop a cancellation that arrives as
    the awaited thing finishes; asyncio.timeout (3.11) does not."""
    if timeout is None:
        return await awaitable
    if sys.version_info >= (3, 11):
        async with asyncio.timeout(max(timeout, 0.0)):
            return await awaitable
    return await asyncio.wait_for(awaitable, max(timeout, 0.0))


async def connect_proxy_async(proxy: Union[str, ProxyURL], timeout: Optional[float] = None, *,
                              ssl_context: Optional[ssl.SSLContext] = None
                              ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """The asyncio form of connect_proxy."""
    url = parse_proxy(proxy)
    return await _connect_async(url, timeout, ssl_context)


async def _connect_async(url: ProxyURL, timeout: Optional[float], ssl_context: Optional[ssl.SSLContext]
                         ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    tls = (ssl_context or ssl.create_default_context()) if url.scheme == "https" else None
    try:
        opening = (asyncio.open_connection(url.host, url.port, limit=_MAX_RESPONSE_HEAD) if tls is None else
                   _aio_tls.open_connection(url.host, url.port, tls, url.host, limit=_MAX_RESPONSE_HEAD))
        reader, writer = await _within(opening, timeout)
    except asyncio.TimeoutError:
        raise _timed_out(url) from None
    except ssl.SSLError as e:
        raise ProxyError(f"TLS to the proxy at {url.address} failed: {e}") from None
    except OSError as e:
        raise ProxyError(f"cannot connect to the proxy at {url.address}: {e.strerror or e}") from None
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ssl_object = writer.get_extra_info("ssl_object")
    if ssl_object is not None and ssl_object.selected_alpn_protocol() not in (None, "http/1.1"):
        writer.close()
        raise ProxyError(f"the proxy chose {ssl_object.selected_alpn_protocol()}: velk speaks HTTP/1.1 to proxies")
    return reader, writer


async def open_tunnel_async(proxy: Union[str, ProxyURL], host: str, port: int, timeout: Optional[float] = None,
                            *, ssl_context: Optional[ssl.SSLContext] = None,
                            headers: Optional[Sequence[Tuple[str, str]]] = None
                            ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """The asyncio form of open_tunnel: a reader and writer on the tunnel
    (``start_tls`` upgrades them for TLS to the target)."""
    url = parse_proxy(proxy)
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout

    def left() -> Optional[float]:
        return None if deadline is None else deadline - loop.time()

    reader, writer = await _connect_async(url, timeout, ssl_context)
    try:
        resolved = None
        if _local_name(url, host):
            try:
                infos = await _within(loop.getaddrinfo(host, port, type=socket.SOCK_STREAM), left())
            except socket.gaierror as e:
                raise ProxyError(f"cannot resolve {host!r} for the proxy: {e}") from None
            resolved = str(infos[0][4][0])
        await _within(_drive_async(reader, writer, _handshake(url, host, port, resolved, headers)), left())
    except asyncio.TimeoutError:
        writer.close()
        raise _timed_out(url) from None
    except ProxyError:
        writer.close()
        raise
    except (OSError, ssl.SSLError) as e:
        writer.close()
        raise ProxyError(f"the connection to the proxy at {url.address} failed: {e}") from None
    except BaseException:
        writer.close()
        raise
    return reader, writer


async def start_tls(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, context: ssl.SSLContext,
                    server_hostname: str, timeout: Optional[float] = None
                    ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """TLS to the target over a tunnel from open_tunnel_async (inside TLS
    to an https proxy too): a reader and writer on the TLS stream."""
    stream: Tuple[asyncio.StreamReader, asyncio.StreamWriter] = await _within(
        _aio_tls.start_tls(reader, writer, context, server_hostname), timeout)
    return stream
