"""The viewer's web server: viser, started quietly, answering only its own pages.

viser is imported when a viewer starts, never by ``import yarvel``.
"""

from __future__ import annotations

import contextlib
import io
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from yarvel.viewer import _origins

if TYPE_CHECKING:
    import viser

MISSING_VIEWER = "the viewer needs viser and trimesh: pip install 'yarvel[view]'"
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


class ViewerMissingError(ImportError):
    """viser or trimesh is not installed."""


def quiet() -> contextlib.AbstractContextManager[Any]:
    """Standard output held back: viser's banners are not the caller's output."""
    return contextlib.redirect_stdout(io.StringIO())


def import_viser() -> Any:
    try:
        import trimesh  # noqa: F401 - the meshes need it; fail before the server starts
        import viser
    except ImportError as error:
        raise ViewerMissingError(MISSING_VIEWER) from error
    return viser


def is_loopback(host: str) -> bool:
    return host in LOOPBACK_HOSTS or host.startswith("127.")


def url(host: str, port: int) -> str:
    """The address of a page served on `host`:`port`, e.g. http://127.0.0.1:8080."""
    host = f"[{host}]" if ":" in host else host
    return f"http://{host}:{port}"


def serve(host: str, port: int, allow_origins: Sequence[str]) -> viser.ViserServer:
    """A viser server listening on `host`:`port` (the next free port when taken; 0: any)
    that refuses pages of every origin but its own address and `allow_origins`.
    Raises ValueError, before anything listens, for an allowed value that is no origin."""
    viser = import_viser()
    allowed = list(allow_origins)
    _origins.OriginPolicy(host, port, allowed)  # a wrong origin fails before serving
    with quiet():  # viser prints a banner; the caller says where the page is
        server = viser.ViserServer(host=host, port=port, verbose=False)
    try:
        _origins.guard(server, _origins.OriginPolicy(host, server.get_port(), allowed))
    except BaseException:
        stop(server)
        raise
    return server


def stop(server: viser.ViserServer) -> None:
    with quiet():
        server.stop()
