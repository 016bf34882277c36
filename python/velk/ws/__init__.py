"""WebSockets opened as a browser opens them: the browser's ClientHello
(through velk.SSLContext, with the ALPN list browsers offer on a
WebSocket's own connection: http/1.1 alone) and its Upgrade request, line
for line (order, case and values, the permessage-deflate offer, Origin,
User-Agent, cookies), captured from the real browsers into the presets.

    import velk.ws
    with velk.ws.connect("wss://example.org/socket", "chromium") as ws:
        ws.send("hello")
        print(ws.recv())

    async with velk.ws.connect_async("wss://example.org/socket", "firefox") as ws:
        await ws.send(b"bytes")
        print(await ws.recv())

The connections are websockets' own (``websockets.sync.client`` and
``websockets.asyncio.client`` ``ClientConnection``: send, recv, iteration,
ping, close, fragmented messages), over its sans-I/O protocol; its errors
are websockets' (``InvalidStatus`` for an answer other than 101,
``InvalidHandshake`` for a bad one, ``ConnectionClosed`` and its
subclasses, ``PayloadTooBig`` beyond ``max_size``) and ssl's, timeouts
``TimeoutError``.

Arguments of ``connect`` and ``connect_async``:

- ``preset``: a preset with a "websocket" entry (chromium, firefox).
- ``origin``: the Origin line; by default the WebSocket's own origin
  (https://host for wss://), as a page of that site would send.
- ``cookies``: a Cookie value, a mapping or (name, value) pairs.
- ``headers``: (name, value) lines taking the place of the browser's lines
  of the same names, or added after them.
- ``subprotocols``: offered in Sec-WebSocket-Protocol at the browser's place.
- ``compression``: False leaves out the permessage-deflate offer.
- ``verify``, ``cert``: as in velk.http (True, False, a CA file, or a
  velk.SSLContext of your own).
- ``proxy``: a proxy URL or a function opening the tunnel (see
  ``velk.ws._tunnel``); ``trust_env``: the environment's proxy when none
  is given.
- ``open_timeout``, ``ping_timeout``, ``close_timeout``, ``max_size``,
  ``max_queue``: as in websockets; ``ping_interval`` is None by default,
  since browsers send no pings of their own.
"""
from websockets.exceptions import (ConnectionClosed, ConnectionClosedError, ConnectionClosedOK, InvalidHandshake,
                                   InvalidStatus, PayloadTooBig)

from ._async import connect_async
from ._profile import Profile
from ._sync import connect
from ._tunnel import ProxyUnavailable

__all__ = ["connect", "connect_async", "Profile", "ProxyUnavailable", "ConnectionClosed", "ConnectionClosedError",
           "ConnectionClosedOK", "InvalidHandshake", "InvalidStatus", "PayloadTooBig"]
