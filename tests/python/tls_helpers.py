"""Drives pairs of connections through memory pipes."""
import os
import ssl

import _velk


class Endpoint:
    def __init__(self, ctx, hostname=None, session=None, server=False):
        self.incoming = _velk.MemoryBio()
        self.outgoing = _velk.MemoryBio()
        if server:
            self.conn = ctx.wrap_bio(self.incoming, self.outgoing)
        else:
            self.conn = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname=hostname, session=session)


def pump(a, b):
    """Moves pending bytes both ways; returns whether anything moved."""
    moved = False
    for src, dst in ((a.outgoing, b.incoming), (b.outgoing, a.incoming)):
        data = src.read()
        if data:
            dst.write(data)
            moved = True
    return moved


def step(endpoint):
    """One handshake step: True when done, None when it wants to read."""
    try:
        return endpoint.conn.do_handshake()
    except _velk.CoreError as e:
        if e.args[0] == "WantRead":
            return None
        raise


def handshake(client, server, rounds=20):
    """Runs both sides to completion; raises the first real error."""
    done_c = done_s = False
    for _ in range(rounds):
        if not done_c:
            done_c = bool(step(client))
        pump(client, server)
        if not done_s:
            done_s = bool(step(server))
        moved = pump(client, server)
        if done_c and done_s and not moved:
            return
    raise AssertionError("handshake did not finish")


def outcome(client, server, rounds=20):
    """Runs both sides until each finishes or fails; returns their errors."""
    errors = {"client": None, "server": None}
    done = {"client": False, "server": False}
    for _ in range(rounds):
        for side, endpoint in (("client", client), ("server", server)):
            if done[side] or errors[side]:
                continue
            try:
                done[side] = bool(step(endpoint))
            except _velk.CoreError as e:
                errors[side] = e
            pump(client, server)
        if all(done[s] or errors[s] for s in done):
            break
    return errors["client"], errors["server"]


def connect(client_ctx, server_ctx, hostname="localhost", session=None):
    client = Endpoint(client_ctx, hostname=hostname, session=session)
    server = Endpoint(server_ctx, server=True)
    return client, server


def transfer(src, dst, data, pair):
    src.conn.write(data)
    pump(*pair)
    out = b""
    while len(out) < len(data):
        out += dst.conn.read(len(data) - len(out))
    return out


def without_preload():
    """The environment for a child that is no part of our build (curl): a
    sanitizer runtime preloaded into this interpreter is not passed on."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def ssl_objects_handshake(client_ctx, server_ctx, hostname="localhost", rounds=4):
    """A client and a server ssl.SSLObject from two SSLContexts (velk's or the
    stdlib's), joined by four ssl.MemoryBIOs and driven until both are done
    or stuck; returns (client, server)."""
    pipes = [ssl.MemoryBIO() for _ in range(4)]
    client = client_ctx.wrap_bio(pipes[0], pipes[1], server_hostname=hostname)
    server = server_ctx.wrap_bio(pipes[2], pipes[3], server_side=True)
    for _ in range(rounds):
        for obj in (client, server):
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            pipes[2].write(pipes[1].read())
            pipes[0].write(pipes[3].read())
    return client, server
