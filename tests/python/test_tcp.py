"""The blocking TCP connect: an address is connected to without a lookup,
a name as socket.create_connection does it; errors and timeouts as its own,
and no socket left open by a failure."""
import os
import socket

import pytest

from velk import _tcp


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _has_ipv6_loopback():
    try:
        with socket.create_server(("::1", 0), family=socket.AF_INET6):
            return True
    except OSError:
        return False


@pytest.fixture
def no_lookup(monkeypatch):
    def getaddrinfo(*args, **kwargs):
        raise AssertionError("looked up")
    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)


@pytest.mark.parametrize("family, host", [
    (socket.AF_INET, "127.0.0.1"),
    pytest.param(socket.AF_INET6, "::1", marks=pytest.mark.skipif(not _has_ipv6_loopback(), reason="no ::1")),
])
def test_an_address_is_connected_to_without_a_lookup(family, host, request):
    server = socket.create_server((host, 0), family=family)
    try:
        request.getfixturevalue("no_lookup")
        with _tcp.connect(host, server.getsockname()[1], 2.0) as sock:
            peer, _ = server.accept()
            with peer:
                assert sock.family == family and sock.gettimeout() == 2.0
                assert peer.getpeername()[:2] == sock.getsockname()[:2]
    finally:
        server.close()


@pytest.mark.parametrize("host", ["localhost", "127.1"])
def test_what_is_not_an_address_is_looked_up(host):
    """A name, and the short forms inet_pton refuses, go through
    getaddrinfo as socket.create_connection sends them."""
    server = socket.create_server(("127.0.0.1", 0))
    try:
        with _tcp.connect(host, server.getsockname()[1], None) as sock:
            assert sock.getpeername() == server.getsockname() and sock.gettimeout() is None
    finally:
        server.close()


def test_a_refused_connect_raises_and_leaves_nothing_open():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    before = _open_descriptors()
    with pytest.raises(ConnectionRefusedError):
        _tcp.connect("127.0.0.1", port, 2.0)
    assert _open_descriptors() == before


def test_the_timeout_bounds_a_connect_that_cannot_finish():
    """The listener's accept queue is full, so the SYN goes unanswered."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    fillers = []
    try:
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(server.getsockname())
            fillers.append(filler)
        before = _open_descriptors()
        with pytest.raises(socket.timeout):
            _tcp.connect(*server.getsockname(), 0.3)
        assert _open_descriptors() == before
    finally:
        for filler in fillers:
            filler.close()
        server.close()
