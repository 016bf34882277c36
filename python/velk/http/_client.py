"""httpx clients whose every route is a velk transport, and the guard that
keeps a plain httpx client from going around a velk transport.

``velk.http.Client(preset="firefox", proxy=...)`` is an ``httpx.Client``
whose transport and proxy mounts (given, or from the environment with
``trust_env``, read as httpx reads them) are all velk transports of the
preset. ``httpx.Client(transport=velk.http.Transport(...), proxy=...)``
would mount httpx's own transport for the proxy, which sends Python's
ClientHello: once velk.http is imported, such a client mounts a velk
transport of the same preset going through that proxy instead."""
from typing import Any, Dict, Optional

import httpx

from . import _common
from ._async import AsyncTransport
from ._sync import Transport

_VELK_TRANSPORTS = (Transport, AsyncTransport)


def _proxy_map(proxy: Any, allow_env_proxies: bool) -> Dict[str, Optional[_common.ProxyRoute]]:
    """httpx.Client's proxy map, with velk's proxy URLs (socks4a too)."""
    if proxy is None:
        if not allow_env_proxies:
            return {}
        return {key: None if url is None else _common.proxy_route(url)
                for key, url in _common.environment_proxies().items()}
    return {"all://": _common.proxy_route(proxy)}


class Client(httpx.Client):
    """An ``httpx.Client`` speaking as the preset's browser on every route:
    ``preset``, ``kind``, ``grease_setting``, ``max_connections_per_origin``
    and ``http2_engine`` as ``velk.http.Transport`` takes them;
    every other argument as httpx.Client's (``http1``, ``http2`` and
    ``limits`` are the browser's: ALPN decides, six HTTP/1.1 connections
    per origin)."""

    def __init__(self, *, preset: str = "chromium", kind: str = "navigation", grease_setting: Optional[bool] = None,
                 max_connections_per_origin: int = _common.BROWSER_CONNECTIONS_PER_ORIGIN,
                 http2_engine: Optional[str] = None, **kwargs: Any) -> None:
        self._velk_options: Dict[str, Any] = {"preset": preset, "kind": kind, "grease_setting": grease_setting,
                              "max_connections_per_origin": max_connections_per_origin,
                              "http2_engine": http2_engine}
        super().__init__(**kwargs)

    def _get_proxy_map(self, proxy: Any, allow_env_proxies: bool) -> Dict[str, Any]:
        return _proxy_map(proxy, allow_env_proxies)

    def _init_transport(self, verify: Any = True, cert: Any = None, trust_env: bool = True, http1: bool = True,
                        http2: bool = False, limits: Any = None, transport: Any = None) -> httpx.BaseTransport:
        if transport is not None:
            return transport  # type: ignore[no-any-return]
        # The client has already applied the environment's proxies.
        return Transport(verify=verify, cert=cert, trust_env=False, **self._velk_options)

    def _init_proxy_transport(self, proxy: Any, verify: Any = True, cert: Any = None, trust_env: bool = True,
                              http1: bool = True, http2: bool = False, limits: Any = None) -> httpx.BaseTransport:
        return Transport(verify=verify, cert=cert, proxy=proxy, trust_env=False, **self._velk_options)


class AsyncClient(httpx.AsyncClient):
    """The asyncio form of ``velk.http.Client``, with the same arguments."""

    def __init__(self, *, preset: str = "chromium", kind: str = "navigation", grease_setting: Optional[bool] = None,
                 max_connections_per_origin: int = _common.BROWSER_CONNECTIONS_PER_ORIGIN,
                 http2_engine: Optional[str] = None, **kwargs: Any) -> None:
        self._velk_options: Dict[str, Any] = {"preset": preset, "kind": kind, "grease_setting": grease_setting,
                              "max_connections_per_origin": max_connections_per_origin,
                              "http2_engine": http2_engine}
        super().__init__(**kwargs)

    def _get_proxy_map(self, proxy: Any, allow_env_proxies: bool) -> Dict[str, Any]:
        return _proxy_map(proxy, allow_env_proxies)

    def _init_transport(self, verify: Any = True, cert: Any = None, trust_env: bool = True, http1: bool = True,
                        http2: bool = False, limits: Any = None,
                        transport: Any = None) -> httpx.AsyncBaseTransport:
        if transport is not None:
            return transport  # type: ignore[no-any-return]
        return AsyncTransport(verify=verify, cert=cert, trust_env=False, **self._velk_options)

    def _init_proxy_transport(self, proxy: Any, verify: Any = True, cert: Any = None, trust_env: bool = True,
                              http1: bool = True, http2: bool = False,
                              limits: Any = None) -> httpx.AsyncBaseTransport:
        return AsyncTransport(verify=verify, cert=cert, proxy=proxy, trust_env=False, **self._velk_options)


def _guard(client_class: Any) -> None:
    """Makes |client_class| mount, for a proxy beside a velk transport, a
    velk transport of the same preset through that proxy (instead of its
    own, which would send Python's ClientHello)."""
    original = client_class._init_proxy_transport
    if getattr(original, "_velk_guard", False):
        return

    def _init_proxy_transport(self: Any, proxy: Any, *args: Any, **kwargs: Any) -> Any:
        base = getattr(self, "_transport", None)
        if isinstance(base, _VELK_TRANSPORTS):
            return base.through(proxy)
        return original(self, proxy, *args, **kwargs)

    _init_proxy_transport._velk_guard = True  # type: ignore[attr-defined]
    client_class._init_proxy_transport = _init_proxy_transport


def install_guard() -> None:
    _guard(httpx.Client)
    _guard(httpx.AsyncClient)
