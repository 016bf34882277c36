"""The asyncio connect that lets the caller write as the connection comes up:
what it connects to, the errors it raises, and that nothing stays open."""
import asyncio
import os
import socket

import pytest

from velk import _aio_connect


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def listener():
    server = socket.create_server(("127.0.0.1", 0))
    yield server
    server.close()


def test_the_caller_writes_on_the_connected_socket_before_it_is_returned(listener):
    calls = []

    def on_connected(sock):
        calls.append(sock.getpeername())
        sock.send(b"first")

    async def run():
        sock = await _aio_connect.connect("127.0.0.1", listener.getsockname()[1], on_connected)
        try:
            assert calls == [listener.getsockname()]
            assert not sock.getblocking()
        finally:
            sock.close()
    asyncio.run(run())
    conn, _ = listener.accept()
    with conn:
        conn.settimeout(5)
        assert conn.recv(16) == b"first"


def _infos(*ports):
    return [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", ("127.0.0.1", port)) for port in ports]


@pytest.mark.parametrize("case", ["refused", "second-address", "all-refused", "caller-raises", "caller-exits",
                                  "no-address"])
def test_addresses_are_tried_in_order_and_errors_read_as_asyncios(listener, monkeypatch, case):
    """A refused address gives ConnectionRefusedError; the next address is
    tried; different failures are listed together; an error of the
    caller's own is raised as it is and ends the attempt, as does a
    SystemExit out of it; no socket is left open in any case."""
    port, closed, other_closed = listener.getsockname()[1], _closed_port(), _closed_port()
    infos = {"refused": _infos(closed), "second-address": _infos(closed, port),
             "all-refused": _infos(closed, other_closed), "caller-raises": _infos(port, port),
             "caller-exits": _infos(port), "no-address": []}[case]
    calls = []

    def on_connected(sock):
        calls.append(sock.getpeername()[1])
        if case == "caller-raises":
            raise ValueError("the caller's own")
        if case == "caller-exits":
            raise SystemExit(3)  # out of the loop's callback; asyncio.run cancels the connect

    async def run():
        loop = asyncio.get_running_loop()

        async def getaddrinfo(*args, **kwargs):
            return infos
        monkeypatch.setattr(loop, "getaddrinfo", getaddrinfo)
        return await _aio_connect.connect("example.invalid", 443, on_connected)

    before = _open_descriptors()
    if case == "second-address":
        sock = asyncio.run(run())
        sock.close()
        assert calls == [port]
    elif case == "refused":
        with pytest.raises(ConnectionRefusedError, match="Connect call failed"):
            asyncio.run(run())
    elif case == "all-refused":
        with pytest.raises(OSError, match="Multiple exceptions: .*Connect call failed.*Connect call failed"):
            asyncio.run(run())
    elif case == "caller-raises":
        with pytest.raises(ValueError, match="the caller's own"):
            asyncio.run(run())
        assert calls == [port]  # not tried again on the second address
    elif case == "caller-exits":
        with pytest.raises(SystemExit):
            asyncio.run(run())
    else:
        with pytest.raises(OSError, match="empty list"):
            asyncio.run(run())
    assert _open_descriptors() == before


def test_numeric_addresses_need_no_lookup(listener, monkeypatch):
    async def run():
        loop = asyncio.get_running_loop()

        async def getaddrinfo(*args, **kwargs):
            raise AssertionError("looked up")
        monkeypatch.setattr(loop, "getaddrinfo", getaddrinfo)
        sock = await _aio_connect.connect("127.0.0.1", listener.getsockname()[1], lambda sock: None)
        sock.close()
    asyncio.run(run())


def test_a_cancelled_connect_leaves_nothing_open():
    """A connect that cannot finish (the listener's queue is full, so its
    SYN goes unanswered) cancelled by a timeout: the socket is closed and
    the loop watches nothing."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    address = server.getsockname()
    fillers = []
    try:
        for _ in range(4):  # fills the accept queue; their connects complete or hang without us
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(address)
            fillers.append(filler)

        async def run():
            watched = asyncio.get_running_loop()._selector.get_map()
            before, watched_before = _open_descriptors(), set(watched)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(_aio_connect.connect(*address, lambda sock: None), 0.5)
            assert _open_descriptors() == before
            assert set(watched) == watched_before  # no reader or writer left
        asyncio.run(run())
    finally:
        for filler in fillers:
            filler.close()
        server.close()
