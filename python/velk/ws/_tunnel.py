"""The way to the WebSocket's server: straight, or through a proxy.

``proxy=`` takes a proxy URL (``http://``, ``https://``, ``socks5://``,
``socks5h://``, ``socks4a://``; opened by velk.http's proxy support, with
the CONNECT request's header lines as the preset's browser writes them), or
a function of your own that opens the tunnel: ``opener(host, port,
timeout)`` returning a connected blocking socket for ``connect()``, and an
``async`` one returning an asyncio (reader, writer) pair for
``connect_async()``. With ``proxy=None`` and ``trust_env=True`` the
environment's proxy for the URL is used (``wss_proxy``, ``https_proxy``,
``all_proxy``, ``no_proxy``, as websockets reads them)."""
import importlib
from typing import Any, Callable, List, Optional, Tuple, Union

from websockets.proxy import get_proxy
from websockets.uri import WebSocketURI

Proxy = Union[None, str, Callable[..., Any]]


class ProxyUnavailable(RuntimeError):
    """A proxy URL was given but this velk has no proxy support."""


def proxy_module() -> Any:
    """velk.http's proxy tunnels (velk.http._proxy), or ProxyUnavailable."""
    try:
        return importlib.import_module("velk.http._proxy")
    except ImportError as e:
        raise ProxyUnavailable(f"proxy URLs need velk.http's proxy support, which cannot be loaded here ({e}); "
                               "pass proxy= a function that opens the tunnel instead") from None


def choose(uri: WebSocketURI, proxy: Proxy, trust_env: bool) -> Proxy:
    """The proxy to go through: the one given, or the environment's."""
    if proxy is not None:
        if not (isinstance(proxy, str) or callable(proxy)):
            raise TypeError(f"proxy= takes a proxy URL or a function that opens the tunnel, not {proxy!r}")
        return proxy
    return get_proxy(uri) if trust_env else None


def connect_lines(preset: str, host: str, port: int) -> Optional[List[Tuple[str, str]]]:
    """The CONNECT request's header lines as the preset's browser writes
    them, when velk.http's profile has them (else None: Host alone)."""
    try:
        profile_module = importlib.import_module("velk.http._profile")
        profile = profile_module.Profile(preset)
    except (ImportError, ValueError):
        return None
    lines = getattr(profile, "connect_headers", None)
    return None if lines is None else list(lines(host, port))
