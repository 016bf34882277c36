"""A TCP connection for asyncio that lets the caller write first as soon as
it is up: loop.create_connection tells its protocol two turns of the loop
after the socket became writable (the connect's future, then the
transport's connection_made), and a TLS client's ClientHello waited for
both. Here |on_connected| runs in the loop's writer callback itself; the
transport is made afterwards (loop.create_connection(sock=...)), while the
server answers.

Addresses are resolved as loop.create_connection resolves them (numeric
hosts without a lookup, names through loop.getaddrinfo) and tried in order;
errors read as its errors."""
import asyncio
import socket
from typing import Any, Callable, List

from ._tcp import numeric_address

OnConnected = Callable[[socket.socket], None]


async def connect(host: str, port: int, on_connected: OnConnected) -> socket.socket:
    """A connected non-blocking socket to |host|:|port|, |on_connected|
    having run on it. Whatever fails or is cancelled, no socket stays open."""
    loop = asyncio.get_running_loop()
    infos = numeric_address(host, port) or await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    if not infos:
        raise OSError("getaddrinfo() returned empty list")
    errors: List[OSError] = []
    for family, kind, proto, _, address in infos:
        sock = socket.socket(family, kind, proto)
        try:
            sock.setblocking(False)
            await _connect_one(loop, sock, address, on_connected)
            return sock
        except _CallerFailed as e:  # not the connection's fault: no other address is tried
            sock.close()
            raise e.error from None
        except OSError as e:
            sock.close()
            errors.append(e)
        except BaseException:
            sock.close()
            raise
    if len(errors) == 1 or all(str(e) == str(errors[0]) for e in errors):
        raise errors[0]
    raise OSError(f"Multiple exceptions: {', '.join(str(e) for e in errors)}")


class _CallerFailed(Exception):
    """|on_connected| raised |error|."""

    def __init__(self, error: Exception) -> None:
        super().__init__(str(error))
        self.error = error


def _run(on_connected: OnConnected, sock: socket.socket) -> None:
    try:
        on_connected(sock)
    except Exception as e:
        raise _CallerFailed(e) from None


async def _connect_one(loop: asyncio.AbstractEventLoop, sock: socket.socket, address: Any,
                       on_connected: OnConnected) -> None:
    try:
        sock.connect(address)
    except (BlockingIOError, InterruptedError):
        pass
    else:
        _run(on_connected, sock)
        return
    done: "asyncio.Future[None]" = loop.create_future()
    fd = sock.fileno()

    def writable() -> None:
        loop.remove_writer(fd)
        if done.done():  # cancelled meanwhile
            return
        error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error:
            done.set_exception(OSError(error, f"Connect call failed {address}"))
            return
        try:
            _run(on_connected, sock)
        except _CallerFailed as e:
            done.set_exception(e)
            return
        done.set_result(None)

    loop.add_writer(fd, writable)
    try:
        await done
    finally:
        loop.remove_writer(fd)
