"""Which pages may talk to a viewer: its own, and the origins its user allows.

A browser lets any web page open a websocket to any address, and names the page's
origin in the request's Origin header. viser accepts every connection, so a page of
another site open in the same browser would receive the robot and its meshes and
could move the arm. The viewer refuses a connection whose Origin is neither the
page's own address (the host and port it serves, or the loopback names of it) nor
one the user allowed. A connection without an Origin comes from a program, not a
web page: a program that reaches the port needs no browser to talk to it.
"""

from __future__ import annotations

import contextlib
import ipaddress
import logging
import socket
import urllib.parse
from collections.abc import Iterable
from typing import Any

logger = logging.getLogger("yarvel")

LOOPBACK_NAMES = frozenset({"localhost", "127.0.0.1", "::1"})
# Hosts that mean "every address of this machine".
WILDCARD_HOSTS = frozenset({"", "0.0.0.0", "::"})
# The websocket close code of a policy violation.
POLICY_VIOLATION = 1008


def normalized_origin(text: str) -> tuple[str, str, int] | None:
    """(scheme, host, port) of an origin such as "http://localhost:8080", the host in
    lower case without brackets and the port filled in; None when `text` is no
    http(s) origin (e.g. "null", which a browser sends for a local file)."""
    try:
        parsed = urllib.parse.urlsplit(text.strip())
        port = parsed.port
    except ValueError:
        return None
    scheme, host = parsed.scheme.lower(), parsed.hostname or ""
    if scheme not in ("http", "https") or not host or parsed.path not in ("", "/"):
        return None
    return scheme, host, port or (443 if scheme == "https" else 80)


def _is_address(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def _is_loopback(host: str) -> bool:
    return host in LOOPBACK_NAMES or host.startswith("127.")


class OriginPolicy:
    """The origins a viewer serving `host`:`port` accepts; `allowed` adds others
    ("http://name:port"). Raises ValueError for an allowed value that is no origin."""

    def __init__(self, host: str, port: int, allowed: Iterable[str] = ()) -> None:
        self._allowed: set[tuple[str, str, int]] = set()
        for text in allowed:
            origin = normalized_origin(text)
            if origin is None:
                raise ValueError(f"not an origin: '{text}' (expected e.g. http://myhost:8080)")
            self._allowed.add(origin)
        host = host.strip("[]").lower()
        self._port = port
        # A wildcard host serves every address of the machine: a page opened by one of
        # them by number is its own; a name could be any site's (DNS rebinding).
        self._any_address = host in WILDCARD_HOSTS
        self._names = {host} if not self._any_address else {socket.gethostname().lower()}
        if self._any_address or _is_loopback(host):
            self._names |= LOOPBACK_NAMES

    def allows(self, origin: str | None) -> bool:
        if origin is None:
            return True
        parsed = normalized_origin(origin)
        if parsed is None:
            return False
        if parsed in self._allowed:
            return True
        scheme, host, port = parsed
        if scheme != "http" or port != self._port:
            return False
        return host in self._names or (self._any_address and _is_address(host))


def guard(server: Any, policy: OriginPolicy) -> None:
    """Refuses, on viser `server`, every connection whose Origin `policy` does not
    allow, with a logged line.

    viser has no option for it; its connection layer (viser.infra) calls its connect
    callbacks before it sends or reads a message, and keeps the raw websocket of each
    client. The check closes a refused one there and drops what the page sent, so
    no message of it is handled and none is sent to it."""
    import websockets.exceptions

    websock = server._websock_server

    async def check(client: Any) -> None:
        connection = websock._live_connections.get(client.client_id)
        if connection is None:
            return
        origin = connection.request.headers.get("Origin")
        if policy.allows(origin):
            return
        logger.warning(
            "viewer: refused a connection from a page of %r: not this viewer's "
            "address (--allow-origin admits it)",
            origin,
        )
        await connection.close(POLICY_VIOLATION, "origin not allowed")
        with contextlib.suppress(websockets.exceptions.ConnectionClosed):
            while True:  # what the page sent before the close, never handled
                await connection.recv()

    websock.on_client_connect(check)
    # A page that connected before the check was in place comes back through it.
    websock.disconnect_all_clients()
