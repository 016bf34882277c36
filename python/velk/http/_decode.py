"""Response bodies decoded in bounded pieces. httpx's decoders inflate each
received chunk whole: a 64 KiB brotli or zstd chunk can stand for a
gibibyte. Here every encoding of the response (gzip, deflate, br, zstd, in
the order applied) yields pieces of at most about PIECE bytes, so memory
follows what the caller reads whatever the compression ratio.

The transports give httpx the decoded bytes and a response that decodes
nothing more; its headers still say how the body was encoded."""
import contextlib
import zlib
from typing import Any, AsyncIterator, Callable, Dict, Iterable, Iterator, List, Optional

import httpx

PIECE = 1 << 16
# zstandard decodes all it is given at once. A zstd block holds at most
# 128 KiB and takes at least 4 bytes (3 of header, 1 of an RLE byte), so a
# slice of this many input bytes gives at most (slice / 4 + 2) blocks:
# about 8 MiB whatever the data.
_ZSTD_SLICE = 256


class _Zlib:
    def __init__(self, encoding: str) -> None:
        self._deflate = encoding == "deflate"
        self._first = True
        self._d = zlib.decompressobj(zlib.MAX_WBITS | 16 if encoding == "gzip" else zlib.MAX_WBITS)

    def feed(self, data: bytes) -> Iterator[bytes]:
        if self._first and data and self._deflate:
            self._first = False
            try:
                zlib.decompressobj().decompress(data[:2])
            except zlib.error:  # raw deflate, without the zlib wrapper (as httpx accepts)
                self._d = zlib.decompressobj(-zlib.MAX_WBITS)
        while data:
            if self._d.eof:
                return  # what follows the stream is not ours to decode
            try:
                out = self._d.decompress(data, PIECE)
            except zlib.error as e:
                raise httpx.DecodingError(f"the body is not valid {'deflate' if self._deflate else 'gzip'}: {e}")
            data = self._d.unconsumed_tail
            if out:
                yield out

    def finish(self) -> Iterator[bytes]:
        while not self._d.eof:
            try:
                out = self._d.decompress(b"", PIECE)
            except zlib.error:
                return
            if not out:
                return
            yield out


class _Brotli:
    def __init__(self) -> None:
        import brotli  # type: ignore[import-untyped]
        self._error = brotli.error
        self._d = brotli.Decompressor()

    def feed(self, data: bytes) -> Iterator[bytes]:
        try:
            # With a limit the decoder keeps back what does not fit (its
            # buffer stops growing at the limit, so a piece can pass it by
            # one growth step): drain it before the next input.
            out = self._d.process(data, output_buffer_limit=PIECE)
            while out:
                yield out
                out = self._d.process(b"", output_buffer_limit=PIECE)
        except self._error as e:
            raise httpx.DecodingError(f"the body is not valid brotli: {e}") from None

    def finish(self) -> Iterator[bytes]:
        return iter(())


class _Zstd:
    def __init__(self) -> None:
        import zstandard
        self._error = zstandard.ZstdError
        self._d = zstandard.ZstdDecompressor().decompressobj(read_across_frames=True)

    def feed(self, data: bytes) -> Iterator[bytes]:
        view = memoryview(data)
        try:
            for at in range(0, len(view), _ZSTD_SLICE):
                out = self._d.decompress(view[at:at + _ZSTD_SLICE])
                for start in range(0, len(out), PIECE):
                    yield out[start:start + PIECE]
        except self._error as e:
            raise httpx.DecodingError(f"the body is not valid zstd: {e}") from None

    def finish(self) -> Iterator[bytes]:
        return iter(())


_DECODERS: Dict[str, Callable[[], Any]] = {"gzip": lambda: _Zlib("gzip"), "deflate": lambda: _Zlib("deflate"),
                                           "br": _Brotli, "zstd": _Zstd}


def decoders_for(headers: httpx.Headers) -> Optional[List[Any]]:
    """The decoders for the response's Content-Encoding, in the order to
    run them; None when velk leaves the body to httpx as it is (no
    encoding, or one it does not know, which httpx leaves alone too)."""
    names = [token.strip().lower() for value in headers.get_list("content-encoding")
             for token in value.split(",") if token.strip()]
    names = [name for name in names if name in _DECODERS]  # others are skipped, as httpx skips them
    if not names:
        return None
    try:
        return [_DECODERS[name]() for name in reversed(names)]
    except ImportError:
        return None  # httpx says itself what is missing


def _through(decoders: List[Any], data: bytes) -> Iterator[bytes]:
    if not decoders:
        yield data
        return
    for piece in decoders[0].feed(data):
        yield from _through(decoders[1:], piece)


def _finish(decoders: List[Any]) -> Iterator[bytes]:
    for index, decoder in enumerate(decoders):
        for piece in decoder.finish():
            yield from _through(decoders[index + 1:], piece)


class SyncDecoded(httpx.SyncByteStream):
    def __init__(self, inner: Any, decoders: List[Any]) -> None:
        self._inner, self._decoders = inner, decoders

    def __iter__(self) -> Iterator[bytes]:
        for chunk in self._inner:
            yield from _through(self._decoders, chunk)
        yield from _finish(self._decoders)

    def close(self) -> None:
        self._inner.close()


class AsyncDecoded(httpx.AsyncByteStream):
    def __init__(self, inner: Any, decoders: List[Any]) -> None:
        self._inner, self._decoders = inner, decoders

    async def __aiter__(self) -> AsyncIterator[bytes]:
        async for chunk in self._inner:
            for piece in _through(self._decoders, chunk):
                yield piece
        for piece in _finish(self._decoders):
            yield piece

    async def aclose(self) -> None:
        await self._inner.aclose()


class _Identity:
    def decode(self, data: bytes) -> bytes:
        return data

    def flush(self) -> bytes:
        return b""


class DecodedResponse(httpx.Response):
    """A response whose stream is already decoded by velk: httpx decodes
    nothing more (its headers keep Content-Encoding as the server sent it;
    iter_raw gives the decoded bytes)."""

    def _get_content_decoder(self) -> Any:
        return _Identity()


def _unbound(stream: Any) -> Any:
    """The transport's stream under the one httpx.Client binds to the
    response (to time it)."""
    return getattr(stream, "_stream", stream) if type(stream).__module__.startswith("httpx.") else stream


class WholeReadResponse(httpx.Response):
    """A response whose read() and aread() take the body in one piece where
    the transport's stream can give it so (``read_whole``/``aread_whole``:
    velk's HTTP/2 bodies, written into one bytes object as they come); httpx
    reads it piece by piece and joins the pieces otherwise."""

    def read(self) -> bytes:
        if not hasattr(self, "_content") and not self.is_stream_consumed and not self.is_closed:
            read_whole = getattr(_unbound(self.stream), "read_whole", None)
            if read_whole is not None:
                with self._request_attached():
                    self._took(read_whole())
                if hasattr(self, "_content"):
                    self.close()
                    self._let_go_of_stream()
        return super().read()

    async def aread(self) -> bytes:
        if not hasattr(self, "_content") and not self.is_stream_consumed and not self.is_closed:
            aread_whole = getattr(_unbound(self.stream), "aread_whole", None)
            if aread_whole is not None:
                with self._request_attached():
                    self._took(await aread_whole())
                if hasattr(self, "_content"):
                    await self.aclose()
                    self._let_go_of_stream()
        return await super().aread()

    def _let_go_of_stream(self) -> None:
        """The body is read and the stream closed: what httpx.Client bound
        to the response refers back to it (the pair, the request and our
        body would wait for the collector). httpx's Request.read makes
        the same replacement."""
        self.stream = httpx.ByteStream(self._content)

    def _took(self, body: Optional[bytes]) -> None:
        if body is not None:
            self.is_stream_consumed = True
            self._num_bytes_downloaded = len(body)
            self._content = body

    @contextlib.contextmanager
    def _request_attached(self) -> Iterator[None]:
        """httpx attaches the request to the errors its own reads raise."""
        try:
            yield
        except httpx.RequestError as e:
            if self._request is not None:
                e.request = self._request
            raise


def response(status: int, headers: Iterable[Any], stream: Any, version: bytes,
             wrap: Callable[[Any, List[Any]], Any]) -> httpx.Response:
    plain = httpx.Headers(list(headers))
    decoders = decoders_for(plain)
    if decoders is None:
        return WholeReadResponse(status, headers=plain, stream=stream, extensions={"http_version": version})
    return DecodedResponse(status, headers=plain, stream=wrap(stream, decoders),
                           extensions={"http_version": version})
