"""Which links the viewer colours as in collision, from the collision checker.

Used only in builds with the checker (``yarvel.CollisionChecker``).
"""

from __future__ import annotations

import logging
import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _yarvel

# Random configurations that find the pairs always in contact, which the
# colouring of links in collision leaves out.
COLLISION_SAMPLES = 1000
logger = logging.getLogger("yarvel")


def _yarvel_package() -> Any:
    import yarvel

    return yarvel


def checker_class() -> Any | None:
    """yarvel.CollisionChecker, or None in a build without it."""
    return getattr(_yarvel_package(), "CollisionChecker", None)


def collision_checker(
    robot: _yarvel.Robot,
    package_dirs: Sequence[str | os.PathLike[str]] | None,
    urdf_path: str | os.PathLike[str] | None,
    checker: Any,
) -> Any:
    """A `checker` (the checker class) of the robot's own meshes that leaves out the
    pairs always in contact (found by sampling, as set-up tools do): they would always
    be red."""
    paths = {"package_dirs": package_dirs, "urdf_path": urdf_path}
    try:
        sampled = _yarvel_package().compute_disabled_collisions(robot, COLLISION_SAMPLES, **paths)
        always = [pair for pair in sampled if pair.reason == "Always"]
        return checker(robot, disabled=always, **paths)
    except (ValueError, RuntimeError) as error:
        # The robot is still worth viewing; the checker's warnings named the meshes.
        if robot.strict_meshes:
            raise
        logger.warning("no collision checks in the viewer: %s", error)
        return None


def colliding_links(checker: Any, values: Mapping[str, float]) -> set[str]:
    """The links in contact at the joint values `values` (by joint name; the checker
    reads every independent joint of the robot, missing ones at 0), from the collision
    checker's distances of its enabled pairs (an obstacle is no link of the robot)."""
    q = np.array([values.get(name, 0.0) for name in checker.joint_names], dtype=float)
    touching = (pair for pair in checker.distances(q) if pair.distance <= 0.0)
    links = {link for pair in touching for link in (pair.link_a, pair.link_b)}
    return links - set(checker.obstacles)
