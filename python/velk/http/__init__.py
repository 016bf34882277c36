"""Browser-shaped HTTP for httpx: transports that speak as a preset's
browser from the ClientHello to the header order.

    import httpx, velk.http
    with httpx.Client(transport=velk.http.Transport("chromium")) as client:
        client.get("https://example.org/")
    async with httpx.AsyncClient(transport=velk.http.AsyncTransport("firefox")) as client:
        await client.get("https://example.org/", extensions={"velk_kind": "fetch"})

Over HTTP/2 the connection starts with the browser's SETTINGS (in its order)
and window updates, streams get the browser's ids and HEADERS priorities,
and headers go in the browser's order for the kind of request (navigation,
subresource, fetch), with the browser's values where the request has none
of its own and cookies split as the browser splits them. Servers that do
not take h2 are spoken to over HTTP/1.1. httpx keeps redirects, cookies
and decompression (bodies are decoded by velk in bounded pieces).

Proxies (HTTP CONNECT, https, SOCKS5, socks5h, SOCKS4a, the environment's):

    with velk.http.Client(preset="chromium", proxy="socks5h://127.0.0.1:1080") as client:
        client.get("https://example.org/")

``Client`` and ``AsyncClient`` are httpx clients whose every route is a
velk transport; importing this package also makes a plain httpx client
given a velk transport mount velk transports for its proxies."""
from ._async import AsyncTransport
from ._client import AsyncClient, Client, install_guard
from ._profile import KINDS, Profile
from ._sync import Transport

install_guard()

__all__ = ["AsyncClient", "AsyncTransport", "Client", "KINDS", "Profile", "Transport"]
