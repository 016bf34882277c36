"""TCP connections to a host given by name or by address.

A numeric address needs no lookup: socket.create_connection asks
getaddrinfo anyway and loops over its answer, a third of the time a
connection to 127.0.0.1 takes."""
import socket
from typing import Any, List, Optional, Tuple

AddressInfo = Tuple[int, int, int, str, Any]


def numeric_address(host: str, port: int) -> List[AddressInfo]:
    """An IPv4 or IPv6 address given as such, as getaddrinfo would give it
    ([] for a name, or a scoped IPv6 address: those are looked up)."""
    for family, address in ((socket.AF_INET, (host, port)), (socket.AF_INET6, (host, port, 0, 0))):
        try:
            socket.inet_pton(family, host)
        except (OSError, ValueError):
            continue
        return [(family, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", address)]
    return []


def connect(host: str, port: int, timeout: Optional[float]) -> socket.socket:
    """socket.create_connection((host, port), timeout): its lookup, order of
    addresses and errors for a name; for an address, that one."""
    found = numeric_address(host, port)
    if not found:
        return socket.create_connection((host, port), timeout=timeout)
    family, kind, proto, _, address = found[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.settimeout(timeout)
        sock.connect(address)
    except BaseException:
        sock.close()
        raise
    return sock
