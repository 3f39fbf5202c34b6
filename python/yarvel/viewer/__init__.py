"""The robot live in a browser: ``yarvel.view`` and ``yarvel view``.

A local web page (served by viser, the optional extra ``yarvel[view]``) shows the
robot with its meshes, a slider per independent joint, and a handle on the end link:
dragging the handle runs RobustIKSolver in distance mode from the current joint
values, so the arm follows the hand without jumping to another branch.

viser and trimesh are imported when a viewer starts, never by ``import yarvel``.
The parts live in modules of their own: the web server (_server), the scene
(_scene), the panel (_panel), the IK that follows the handle (_follow), the
collision colouring (_contacts), and the Viewer that ties them (_viewer).
"""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np

import _yarvel
from yarvel import _loading
from yarvel.viewer import _shapes
from yarvel.viewer._contacts import COLLISION_SAMPLES as COLLISION_SAMPLES
from yarvel.viewer._panel import markdown_text as markdown_text
from yarvel.viewer._scene import HANDLE_COLOUR as HANDLE_COLOUR
from yarvel.viewer._scene import UNREACHABLE_COLOUR as UNREACHABLE_COLOUR
from yarvel.viewer._server import LOOPBACK_HOSTS as LOOPBACK_HOSTS
from yarvel.viewer._server import MISSING_VIEWER, ViewerMissingError, import_viser
from yarvel.viewer._server import is_loopback as is_loopback
from yarvel.viewer._viewer import FOLLOW_TIME_BUDGET as FOLLOW_TIME_BUDGET
from yarvel.viewer._viewer import SINGULARITY_THRESHOLD as SINGULARITY_THRESHOLD
from yarvel.viewer._viewer import PoseLike as PoseLike
from yarvel.viewer._viewer import Viewer

__all__ = ["MISSING_VIEWER", "Viewer", "ViewerMissingError", "view"]


def default_end_link(robot: _yarvel.Robot, base: str = "") -> str:
    """The leaf link below `base` that ends the arm: the end of the chain with the most
    joints, where a joint beside other moving branches (a gripper's finger) does not
    count; on a tie, the leaf with no such joint on its way (the tool frame rather than
    a finger), then the nearest."""
    top = base or robot.get_root_link()
    order, stack = [], [top]
    while stack:  # parents before children
        link = stack.pop()
        order.append(link)
        stack.extend(joint.get_child_link() for joint in robot.get_child_joints(link))
    moving: set[str] = set()  # links with an actuated joint below or into them
    for link in reversed(order):
        children = robot.get_child_joints(link)
        if any(j.is_actuated() or j.get_child_link() in moving for j in children):
            moving.add(link)
    best, best_score, stack2 = top, (-1, 0, 0), [(top, 0, 0, 0)]
    while stack2:
        link, counted, branch_joints, depth = stack2.pop()
        children = robot.get_child_joints(link)
        if not children and (counted, -branch_joints, -depth) > best_score:
            best, best_score = link, (counted, -branch_joints, -depth)
        moving_children = [j for j in children if j.is_actuated() or j.get_child_link() in moving]
        for joint in children:
            actuated = joint.is_actuated() and joint.get_mimic() is None
            alone = len(moving_children) == 1
            stack2.append(
                (
                    joint.get_child_link(),
                    counted + int(actuated and alone),
                    branch_joints + int(joint.is_actuated() and not alone),
                    depth + 1,
                )
            )
    return best


def view(
    robot: _yarvel.Robot | str | os.PathLike[str],
    end: str | None = None,
    base: str = "",
    q: Sequence[float] | np.ndarray | None = None,
    *,
    host: str = "127.0.0.1",
    port: int = 8080,
    package_dirs: Sequence[str | os.PathLike[str]] | None = None,
    urdf_path: str | os.PathLike[str] | None = None,
    free_axis: str | None = None,
    allow_origins: Sequence[str] = (),
    xacro: bool = False,
) -> Viewer:
    """Starts a viewer of `robot` in the browser and returns it (open ``viewer.url``).

    `robot` is a Robot, or a file or bundled name as ``load_robot`` reads it. `end`
    is the link the handle drags (default: the end of the longest chain), `base` the
    chain's base (default: the root), `q` its joint values (default: zero, within the
    limits). Meshes named ``package://`` are found as ``resolve_resource`` finds them,
    with `package_dirs` and the folders above `urdf_path` (by default the robot's own:
    ``robot.package_dirs`` and ``robot.urdf_path``, set when it was loaded).
    `free_axis` ('x', 'y', 'z') leaves the rotation about that axis of the end link
    free while dragging. The server listens on `host`:`port` (the
    next free port when taken; 0: any) and answers only pages of its own address and of
    `allow_origins` (e.g. "http://myhost:8080"); `xacro` expands a robot file as
    ``load_robot`` does (a xacro file is a program: only files from a trusted source).

    Raises ViewerMissingError (an ImportError) when viser or trimesh is missing,
    ValueError for an unknown link or a wrong q, and what ``load_robot`` raises.
    """
    import_viser()
    materials: dict[str, tuple[float, ...]] = {}
    if isinstance(robot, (str, os.PathLike)):
        source = robot
        robot = _loading.load_robot(source, package_dirs=package_dirs, xacro=xacro)
    if urdf_path is None:
        urdf_path = robot.urdf_path
    if urdf_path is not None:
        materials = _shapes.robot_materials(urdf_path)
    return Viewer(
        robot,
        end or default_end_link(robot, base),
        base,
        q,
        host=host,
        port=port,
        package_dirs=package_dirs,
        urdf_path=urdf_path,
        free_axis=free_axis,
        materials=materials,
        allow_origins=allow_origins,
    )
