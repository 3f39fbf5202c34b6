"""The IK that follows the handle: the newest pose a page sent, solved on a worker thread.

A drag sends poses faster than they may be solved, and only the newest matters: a
pose not yet taken by the worker is replaced by the next one.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable
from typing import Any

import numpy as np

import _yarvel

logger = logging.getLogger("yarvel")


def finite_vector(values: Any, size: int) -> np.ndarray | None:
    """`values` as `size` finite floats, or None (a page may send anything)."""
    try:
        vector = np.asarray(values, dtype=float)
    except (TypeError, ValueError, OverflowError):
        return None
    if vector.shape != (size,) or not np.all(np.isfinite(vector)):
        return None
    return vector


def handle_target(position: Any, wxyz: Any) -> _yarvel.Transform | None:
    """The pose of a handle at `position` turned by the quaternion `wxyz` as viser gives
    them, or None when they are no pose: not 3 finite numbers and a non-zero quaternion."""
    point = finite_vector(position, 3)
    quaternion = finite_vector(wxyz, 4)
    norm = float(np.linalg.norm(quaternion)) if quaternion is not None else 0.0
    if point is None or quaternion is None or not norm > 1e-12:
        return None
    return _yarvel.Transform.from_position_quaternion(point, np.roll(quaternion / norm, -1))


class Follower:
    """Calls `solve` with the newest requested target on a thread of its own.

    `solve` runs on that thread only, one call at a time; what it raises is logged at
    DEBUG level (a server that closes while it sends must not end the worker)."""

    def __init__(self, solve: Callable[[_yarvel.Transform], None]) -> None:
        self._solve = solve
        self._target: _yarvel.Transform | None = None
        self._done: list[threading.Event] = []
        self._wake = threading.Condition()
        self._closed = False
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        self._thread = threading.Thread(target=self._loop, name="yarvel-view-ik", daemon=True)
        self._thread.start()

    def request(self, target: _yarvel.Transform) -> threading.Event:
        """Hands `target` to the worker; the event is set once it has been solved, or
        replaced by a newer target, or the follower closed."""
        done = threading.Event()
        with self._wake:
            if self._closed:
                done.set()
                return done
            self._target = target
            self._done.append(done)
            self._wake.notify()
        return done

    def close(self) -> bool:
        """Stops the worker after the solve it is in and waits for it; False when the
        follower was closed already."""
        with self._wake:
            if self._closed:
                return False
            self._closed = True
            self._wake.notify_all()
        if self._thread is not None:
            self._thread.join()
        return True

    def _next(self) -> tuple[_yarvel.Transform, list[threading.Event]] | None:
        """The newest target and the events of the requests it answers, once there is
        one; None when the follower closes."""
        with self._wake:
            while not self._closed:
                target = self._target
                if target is not None:
                    waiting, self._target, self._done = self._done, None, []
                    return target, waiting
                self._wake.wait()
            for done in self._done:
                done.set()
            return None

    def _loop(self) -> None:
        while (job := self._next()) is not None:
            target, waiting = job
            try:
                self._solve(target)
            except Exception:  # noqa: BLE001 - a closing server must not kill the worker
                logger.debug("viewer update failed", exc_info=True)
            finally:
                for done in waiting:
                    done.set()
