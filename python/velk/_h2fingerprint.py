"""The HTTP/2 fingerprint of a client from the first bytes it sends on a
connection (the "Akamai" form, ``S|WU|P|PS``): the first SETTINGS frame's
ids and values in order, the connection WINDOW_UPDATE increment ("00"
without one), the PRIORITY frames before the first request
(``stream:exclusive:dependency:weight``, "0" without any) and the order of
the first request's pseudo-headers (m, a, s, p)."""
from typing import Any, Dict, Optional

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_HEADERS, _PRIORITY, _SETTINGS, _WINDOW_UPDATE = 1, 2, 4, 8
_ACK, _END_HEADERS, _PADDED, _PRIORITY_FLAG = 0x1, 0x4, 0x8, 0x20


def _header_block(flags: int, payload: bytes) -> bytes:
    pad = payload[0] if flags & _PADDED else 0
    body = payload[1:] if flags & _PADDED else payload
    if flags & _PRIORITY_FLAG:
        body = body[5:]
    return body[:len(body) - pad]


def akamai(data: bytes) -> Optional[str]:
    """The fingerprint, once |data| holds the first request's HEADERS
    frame; None before that or when |data| is no HTTP/2 client preface."""
    found = profile(data)
    return None if found is None else str(found["akamai"])


def _akamai_string(found: Dict[str, Any]) -> str:
    settings = ";".join(f"{k}:{v}" for k, v in found["settings"])
    window = found["connection_window_update"]
    priorities = ",".join(":".join(map(str, frame)) for frame in found["priority_frames"]) or "0"
    pseudo = ",".join(name[1] for name in found["header_order"] if name.startswith(":"))
    return f"{settings}|{'00' if window is None else window}|{priorities}|{pseudo}"


def profile(data: bytes) -> Optional[Dict[str, Any]]:
    """What a client's first HTTP/2 flight says of it, once |data| holds its
    first request's HEADERS: SETTINGS in order, the connection and stream
    WINDOW_UPDATE increments, PRIORITY frames, the first stream id, the
    HEADERS priority fields, and the first request's header names in order
    (pseudo-headers first, as sent). None before that."""
    import hpack
    if not data.startswith(PREFACE):
        return None
    at = len(PREFACE)
    out: Dict[str, Any] = {"settings": [], "connection_window_update": None, "priority_frames": [],
                           "stream_window_update": None}
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        kind, flags = data[at + 3], data[at + 4]
        stream = int.from_bytes(data[at + 5:at + 9], "big") & 0x7FFFFFFF
        payload = data[at + 9:at + 9 + length]
        if len(payload) < length:
            break
        at += 9 + length
        if kind == _SETTINGS and not flags & _ACK and not out["settings"]:
            out["settings"] = [[int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")]
                               for i in range(0, len(payload) - 5, 6)]
        elif kind == _WINDOW_UPDATE:
            key = "connection_window_update" if stream == 0 else "stream_window_update"
            if out[key] is None:
                out[key] = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
        elif kind == _PRIORITY and len(payload) >= 5 and "first_stream_id" not in out:
            dependency = int.from_bytes(payload[:4], "big")
            out["priority_frames"].append([stream, dependency >> 31, dependency & 0x7FFFFFFF, payload[4] + 1])
        elif kind == _HEADERS and flags & _END_HEADERS and "first_stream_id" not in out:
            out["first_stream_id"] = stream
            if flags & _PRIORITY_FLAG:
                start = 1 if flags & _PADDED else 0
                dependency = int.from_bytes(payload[start:start + 4], "big")
                out["headers_priority"] = {"exclusive": dependency >> 31, "depends_on": dependency & 0x7FFFFFFF,
                                           "weight": payload[start + 4] + 1}
            else:
                out["headers_priority"] = None
            try:
                headers = hpack.Decoder().decode(_header_block(flags, payload), raw=True)
            except hpack.HPACKError:
                return None
            out["header_order"] = [bytes(name).decode("latin-1") for name, _ in headers]
            out["headers"] = [[bytes(name).decode("latin-1"), bytes(value).decode("latin-1")]
                              for name, value in headers]
    if "first_stream_id" not in out:
        return None
    out["akamai"] = _akamai_string(out)
    return out
