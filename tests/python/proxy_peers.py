"""Proxies for the tests, each on its own threads on 127.0.0.1:

- ``ConnectProxy``: an HTTP proxy (CONNECT tunnels, and absolute-form
  requests forwarded to http:// targets), over TCP or, given a TLS context,
  over TLS (an https:// proxy); optional Basic credentials; keeps every
  request head as written. ``mode`` makes it misbehave: "refuse" (403),
  "close" (closes after reading the request), "silent" (reads and never
  answers), "garbage" (answers with something else than HTTP), "endless"
  (an answer whose head never ends).
- ``Socks5Proxy``: SOCKS5 (no authentication, or username/password) and
  SOCKS4/4a on the same port; keeps each request's address as sent;
  ``reply`` answers every request with that failure code.

Both relay bytes between client and target until either side closes."""
import base64
import socket
import ssl
import threading
from typing import Any, Dict, List, Optional, Tuple


def _relay(a: socket.socket, b: socket.socket) -> None:
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join(30)
    a.close()
    b.close()


def _read_exact(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def _peek_ja4(sock: socket.socket) -> Optional[str]:
    """The JA4 of the ClientHello waiting on |sock|, left unread (the
    record's bytes are peeked at until they are all there)."""
    import _velk
    for _ in range(100):
        data = sock.recv(1 << 16, socket.MSG_PEEK)
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            return _velk.Fingerprint.from_capture(data[:5 + int.from_bytes(data[3:5], "big")]).ja4_string()
        threading.Event().wait(0.01)
    return None


class _Server:
    def __init__(self, tls: Optional[ssl.SSLContext] = None) -> None:
        self._tls = tls
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.connections = 0
        self.ja4s: List[Optional[str]] = []  # of the ClientHellos of TLS connections
        self._open: List[socket.socket] = []
        self._stopped = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while not self._stopped:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            self._open.append(sock)
            threading.Thread(target=self._serve_guarded, args=(sock,), daemon=True).start()

    def _serve_guarded(self, sock: socket.socket) -> None:
        try:
            if self._tls is not None:
                sock.settimeout(10)
                self.ja4s.append(_peek_ja4(sock))
                sock = self._tls.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
                self._open.append(sock)
            self._serve(sock)
        except (OSError, ValueError):
            sock.close()

    def _serve(self, sock: socket.socket) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self._stopped = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept()
        except OSError:
            pass
        self._listener.close()
        for sock in self._open:
            try:
                sock.close()
            except OSError:
                pass
        self._thread.join(5)


class ConnectProxy(_Server):
    def __init__(self, tls: Optional[ssl.SSLContext] = None, auth: Optional[Tuple[str, str]] = None,
                 mode: str = "ok") -> None:
        self.heads: List[bytes] = []
        self._auth = None if auth is None else "Basic " + base64.b64encode(":".join(auth).encode()).decode()
        self.mode = mode
        super().__init__(tls)
        scheme = "https" if tls is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"

    def _serve(self, sock: socket.socket) -> None:
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            byte = sock.recv(1)
            if not byte:
                sock.close()
                return
            head += byte
        self.heads.append(head)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {name.strip().lower(): value.strip() for name, value in
                   (line.split(":", 1) for line in lines[1:] if line)}
        if self.mode == "silent":
            threading.Event().wait(60)
            sock.close()
            return
        if self.mode == "close":
            sock.close()
            return
        if self.mode == "endless":  # an answer whose head never ends
            sock.sendall(b"HTTP/1.1 200 Connection established\r\nx-endless: ")
            try:
                for _ in range(1000):
                    sock.sendall(b"a" * 65536)
            except OSError:
                pass
            sock.close()
            return
        if self.mode == "garbage":
            sock.sendall(b"SSH-2.0-OpenSSH_9.2\r\n\r\n")
            sock.close()
            return
        if self._auth is not None and headers.get("proxy-authorization") != self._auth:
            sock.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"velk\"\r\ncontent-length: 0\r\n\r\n")
            sock.close()
            return
        if self.mode == "refuse":
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")
            sock.close()
            return
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            upstream.settimeout(None)
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            _relay(sock, upstream)
            return
        # An absolute-form request: to the target in origin form.
        rest = target.split("://", 1)[1]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.rpartition(":") if ":" in hostport else (hostport, "", "80")
        upstream = socket.create_connection((host, int(port)), timeout=10)
        upstream.settimeout(None)
        first = f"{method} /{path} {lines[0].rsplit(' ', 1)[1]}\r\n".encode("latin-1")
        upstream.sendall(first + head.split(b"\r\n", 1)[1])
        _relay(sock, upstream)


class Socks5Proxy(_Server):
    def __init__(self, auth: Optional[Tuple[str, str]] = None, reply: int = 0) -> None:
        self.requests: List[Dict[str, Any]] = []
        self._auth = auth
        self._reply = reply
        super().__init__()
        self.address = f"127.0.0.1:{self.port}"

    def _serve(self, sock: socket.socket) -> None:
        version = _read_exact(sock, 1)[0]
        if version == 4:
            self._serve_socks4(sock)
            return
        methods = _read_exact(sock, _read_exact(sock, 1)[0])
        wanted = 2 if self._auth is not None else 0
        if wanted not in methods:
            sock.sendall(b"\x05\xff")
            sock.close()
            return
        sock.sendall(bytes([5, wanted]))
        if wanted == 2:
            _read_exact(sock, 1)
            user = _read_exact(sock, _read_exact(sock, 1)[0]).decode()
            password = _read_exact(sock, _read_exact(sock, 1)[0]).decode()
            ok = (user, password) == self._auth
            sock.sendall(b"\x01" + (b"\x00" if ok else b"\x01"))
            if not ok:
                sock.close()
                return
        _, command, _, kind = _read_exact(sock, 4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, _read_exact(sock, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, _read_exact(sock, 16))
        else:
            host = _read_exact(sock, _read_exact(sock, 1)[0]).decode()
        port = int.from_bytes(_read_exact(sock, 2), "big")
        self.requests.append({"version": 5, "kind": kind, "host": host, "port": port})
        if self._reply:
            sock.sendall(bytes([5, self._reply, 0, 1]) + bytes(6))
            sock.close()
            return
        upstream = socket.create_connection((host, port), timeout=10)
        upstream.settimeout(None)
        bound = upstream.getsockname()
        sock.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(bound[0]) + bound[1].to_bytes(2, "big"))
        _relay(sock, upstream)

    def _serve_socks4(self, sock: socket.socket) -> None:
        command, port_hi, port_lo = _read_exact(sock, 3)
        address = _read_exact(sock, 4)
        user = b""
        while not user.endswith(b"\0"):
            user += _read_exact(sock, 1)
        host = socket.inet_ntoa(address)
        kind = 1
        if address[:3] == b"\0\0\0" and address[3]:
            name = b""
            while not name.endswith(b"\0"):
                name += _read_exact(sock, 1)
            host, kind = name[:-1].decode(), 3
        port = port_hi << 8 | port_lo
        self.requests.append({"version": 4, "kind": kind, "host": host, "port": port, "user": user[:-1].decode()})
        if self._reply:
            sock.sendall(b"\x00\x5b" + bytes(6))
            sock.close()
            return
        upstream = socket.create_connection((host, port), timeout=10)
        upstream.settimeout(None)
        sock.sendall(b"\x00\x5a" + bytes(6))
        _relay(sock, upstream)


class Microsocks:
    """Debian's microsocks, a SOCKS5 server in C (its own process), with
    or without a username and password."""

    def __init__(self, auth: Optional[Tuple[str, str]] = None) -> None:
        import shutil
        import subprocess
        import time
        if not shutil.which("microsocks"):
            raise FileNotFoundError("microsocks")
        probe = socket.create_server(("127.0.0.1", 0))  # a free port, given back at once
        self.port = probe.getsockname()[1]
        probe.close()
        args = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        if auth:
            args += ["-u", auth[0], "-P", auth[1]]
        from tls_helpers import without_preload
        self._process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=without_preload())
        self.address = f"127.0.0.1:{self.port}"
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        self.close()
        raise RuntimeError("microsocks did not start")

    def close(self) -> None:
        self._process.kill()
        self._process.wait(10)
