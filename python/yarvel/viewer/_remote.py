"""The page's side of a viewer without a browser: for tests and benchmarks.

Connects to a viewer's websocket as its page does, receives the scene messages
the page would render and sends the handle's moves the page would send when
dragged. It speaks viser's wire protocol of the installed viser (the messages are
viser's own classes), so it follows that version.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from typing import Any

# A frame from the server: [8 bytes] size of the msgpack payload, [8 bytes] size of
# its zstd compression, the compressed payload, then raw binary buffers.
_HEADER_BYTES = 16


class PageClient:
    """One page's connection to the viewer at `url` (http://host:port); `origin` is the
    Origin a browser would send for the page (None: none, as a program sends)."""

    def __init__(self, url: str, timeout: float = 30.0, origin: str | None = None) -> None:
        import viser
        from websockets.sync.client import connect

        self._zstd = _decompressor()
        self._camera_sent = False
        protocol: Any = f"viser-v{viser.__version__}"
        self._socket = connect(
            url.replace("http://", "ws://", 1),
            subprotocols=[protocol],
            max_size=None,
            open_timeout=timeout,
            origin=origin,
        )  # type: ignore[arg-type]

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> PageClient:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def receive(self, timeout: float) -> list[dict[str, Any]]:
        """The messages of the next frame the server sends (dicts with a "type")."""
        import msgspec

        data = self._socket.recv(timeout=timeout)
        assert isinstance(data, bytes)
        compressed = int.from_bytes(data[8:16], "little")
        payload = self._zstd(data[_HEADER_BYTES : _HEADER_BYTES + compressed])
        return list(msgspec.msgpack.decode(payload)["messages"])

    def wait_for(self, matches: Callable[[dict[str, Any]], bool], timeout: float = 30.0) -> float:
        """Receives until a message `matches`; returns the time it took, seconds.
        Raises TimeoutError when none comes in `timeout`."""
        start = time.perf_counter()
        while True:
            left = timeout - (time.perf_counter() - start)
            if left <= 0:
                raise TimeoutError("no matching message from the viewer")
            if any(matches(message) for message in self.receive(left)):
                return time.perf_counter() - start

    def wait_for_scene(self, timeout: float = 60.0) -> float:
        """Receives the scene as it stands when the page connects (meshes and all);
        returns the time it took, seconds."""
        return self.wait_for(lambda message: message.get("type") == "ReplayDoneMessage", timeout)

    def drag(self, node: str, position: Sequence[float], wxyz: Sequence[float]) -> None:
        """Sends one move of the transform handle `node` (e.g. "/target"), as a drag
        on the page does."""
        import msgspec
        from viser import _messages

        message = _messages.TransformControlsUpdateMessage(
            name=node,
            wxyz=tuple(float(v) for v in wxyz),  # type: ignore[arg-type]
            position=tuple(float(v) for v in position),
        )  # type: ignore[arg-type]
        self._socket.send(msgspec.msgpack.encode(message.as_serializable_dict()))

    def update_gui(self, uuid: str, **updates: Any) -> None:
        """Sends new values of the GUI element `uuid` (e.g. value=0.5), as the page does
        when one is edited. viser runs the element's callbacks for a page once it has
        sent its camera, as a page does when it first draws: the first call sends one."""
        from viser import _messages

        if not self._camera_sent:
            self._send(
                _messages.ViewerCameraMessage(
                    wxyz=(1.0, 0.0, 0.0, 0.0),
                    position=(1.0, -1.0, 1.0),
                    fov=1.0,
                    near=0.01,
                    far=100.0,
                    image_height=480,
                    image_width=640,
                    look_at=(0.0, 0.0, 0.0),
                    up_direction=(0.0, 0.0, 1.0),
                )
            )
            self._camera_sent = True
        self._send(_messages.GuiUpdateMessage(uuid=uuid, updates=updates))

    def _send(self, message: Any) -> None:
        import msgspec

        self._socket.send(msgspec.msgpack.encode(message.as_serializable_dict()))


def _decompressor() -> Callable[[bytes], bytes]:
    import zstandard

    decompressor = zstandard.ZstdDecompressor()
    return lambda data: decompressor.decompress(data, max_output_size=1 << 30)


def moved(node: str) -> Callable[[dict[str, Any]], bool]:
    """A matcher of wait_for: a new position of scene node `node`."""
    return lambda message: (
        message.get("type") == "SetPositionMessage" and message.get("name") == node
    )
