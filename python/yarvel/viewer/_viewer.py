"""The viewer of one robot: the joint values it shows, and what moves them.

The server (_server), the scene (_scene), the panel (_panel) and the IK that follows
the handle (_follow) are each a module of their own; the Viewer holds the joint values
and wires the page's events to them.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import _yarvel
from yarvel.viewer import _contacts, _follow, _panel, _scene, _server, _shapes
from yarvel.viewer._tree import JointRange, RobotTree

if TYPE_CHECKING:
    import viser

# Below this smallest singular value of the end link's Jacobian the readout warns.
SINGULARITY_THRESHOLD = 1e-2
# Time for one IK solve while dragging: distance mode searches all of it.
FOLLOW_TIME_BUDGET = 0.005

PoseLike = Any  # a Transform or a 4x4 array-like


def _as_transform(pose: PoseLike) -> _yarvel.Transform:
    if isinstance(pose, _yarvel.Transform):
        return pose
    return _yarvel.Transform.from_matrix(np.asarray(pose, dtype=float))


def _clamped(value: float, joint_range: JointRange) -> float:
    return min(max(float(value), joint_range.lower), joint_range.upper)


class Viewer:
    """A running viewer of one robot; see ``yarvel.view``.

    Every method may be called from any thread. The IK that follows the handle runs
    on a worker thread of the viewer without the interpreter lock, so a notebook
    stays responsive while the page is dragged.
    """

    def __init__(
        self,
        robot: _yarvel.Robot,
        end: str,
        base: str = "",
        q: Sequence[float] | np.ndarray | None = None,
        *,
        host: str = "127.0.0.1",
        port: int = 8080,
        package_dirs: Sequence[str | os.PathLike[str]] | None = None,
        urdf_path: str | os.PathLike[str] | None = None,
        free_axis: str | None = None,
        materials: Mapping[str, Sequence[float]] | None = None,
        on_listening: Callable[[str], None] | None = None,
        allow_origins: Sequence[str] = (),
    ) -> None:
        """See ``yarvel.view``; `materials` are the colours of the robot-level materials
        by name (the reader keeps only a visual's inline colour). `on_listening` is
        called with the address as soon as the server listens, before the meshes are
        read: a browser opened then loads the page while they are, and shows them as
        they come."""
        _server.import_viser()
        self._robot = robot
        self._chain = _yarvel.KinematicChain(robot, end, base)
        self._tree = RobotTree(robot, self._chain)
        self._jacobian = _yarvel.JacobianCalculator(robot, end, base)
        self._solver = _yarvel.RobustIKSolver(
            robot,
            end,
            base,
            distance_mode=True,
            time_budget=FOLLOW_TIME_BUDGET,
            free_rotation_axis=free_axis,
        )
        self._end = self._chain.get_end_link()
        self._dof = self._chain.get_num_joints()
        self._lock = threading.RLock()
        self._solver_lock = threading.Lock()
        self._syncing = threading.local()
        self._ranges = {r.name: r for r in self._tree.ranges}
        self._values = {r.name: _clamped(0.0, r) for r in self._tree.ranges}
        if q is not None:
            self._set_chain_values(self._checked_q(q))
        self._home = dict(self._values)
        self._last_result: _yarvel.RobustIKResult | None = None
        self._materials = {name: tuple(map(float, c)) for name, c in (materials or {}).items()}
        # Without folders of its own the viewer looks where the robot was loaded from.
        if package_dirs is None:
            package_dirs = robot.package_dirs
        if urdf_path is None:
            urdf_path = robot.urdf_path
        self._package_dirs = [os.fspath(p) for p in package_dirs] if package_dirs else None
        self._urdf_path = os.fspath(urdf_path) if urdf_path is not None else None
        self._meshes = _shapes.MeshLoader(
            self._package_dirs, self._urdf_path, strict=robot.strict_meshes
        )
        self._checker: Any = None
        self._contacts_shown = False
        self._follower = _follow.Follower(self._follow)

        self.server: viser.ViserServer = _server.serve(host, port, allow_origins)
        self.host = host
        self.port = self.server.get_port()
        try:
            if on_listening is not None:
                on_listening(self.url)
            self._build_scene()
            self._build_gui()
            self._follower.start()
            self._refresh(move_handle=True)
        except BaseException:  # Ctrl-C while the meshes are read, too
            self.close()
            raise

    # --- public API -----------------------------------------------------------------

    @property
    def url(self) -> str:
        """The page's address, e.g. http://127.0.0.1:8080."""
        return _server.url(self.host, self.port)

    @property
    def q(self) -> np.ndarray:
        """The chain's joint vector shown now, (DOF,), base side first."""
        with self._lock:
            return np.array([self._values[name] for name in self._tree.chain_joints], dtype=float)

    @property
    def robot(self) -> _yarvel.Robot:
        return self._robot

    @property
    def base_link(self) -> str:
        return self._chain.get_base_link()

    @property
    def end_link(self) -> str:
        """The link the handle drags."""
        return self._end

    @property
    def sliders(self) -> dict[str, Any]:
        """viser's slider of each independent joint, by joint name (the chain's first,
        in joint-vector order); setting a slider's ``value`` moves the robot."""
        return dict(self._panel.sliders)

    @property
    def last_result(self) -> _yarvel.RobustIKResult | None:
        """The result of the latest IK solve that moved the arm, None before the first."""
        return self._last_result

    def set_q(self, q: Sequence[float] | np.ndarray) -> None:
        """Shows the chain at `q` (DOF,) and moves the handle to its end link. Raises
        ValueError for a wrong length or a value that is not finite; values outside the
        joint limits are clamped to them, as the sliders are."""
        q = self._checked_q(q)
        with self._lock:
            self._set_chain_values(q)
            self._refresh(move_handle=True)

    def show_target(self, pose: PoseLike) -> _yarvel.RobustIKResult:
        """Puts the handle at `pose` (a Transform or a 4x4 matrix in the base frame) and
        lets the arm follow as if the handle had been dragged there: IK in distance mode
        from the current q. Returns the solver's result; when the target is unreachable
        the arm shows the best attempt and the handle's ball turns red."""
        target = _as_transform(pose)
        with self._lock:
            self._scene.place_handle(target)
        self._follower.request(target).wait()
        with self._lock:
            assert self._last_result is not None
            return self._last_result

    def close(self) -> None:
        """Stops the IK worker and the web server; idempotent."""
        if self._follower.close():
            _server.stop(self.server)

    def __enter__(self) -> Viewer:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (
            f"Viewer(robot='{self._robot.get_name()}', end='{self._end}', "
            f"url='{self.url}', q={np.round(self.q, 4).tolist()})"
        )

    # --- joint values ---------------------------------------------------------------

    def _checked_q(self, q: Sequence[float] | np.ndarray) -> np.ndarray:
        values = np.asarray(q, dtype=float).reshape(-1)
        if values.shape != (self._dof,):
            chain = f"{self._chain.get_base_link()} -> {self._end}"
            raise ValueError(
                f"q has {values.size} values; the chain {chain} has {self._dof} joints"
            )
        if not np.all(np.isfinite(values)):
            raise ValueError("q: joint values must be finite")
        return values

    def _set_chain_values(self, q: np.ndarray) -> None:
        # The chain's joints come first among the ranges; the others keep their values.
        for joint_range, value in zip(self._tree.ranges, q, strict=False):
            self._values[joint_range.name] = _clamped(value, joint_range)

    # --- building the page ----------------------------------------------------------

    def _build_scene(self) -> None:
        self._scene = _scene.RobotScene(
            self.server,
            self._tree,
            self._tree.link_poses(self._values),
            self._meshes,
            self._materials,
            with_collisions=_contacts.checker_class() is not None,
        )
        self._scene.handle.on_update(self._on_handle_moved)

    def _build_gui(self) -> None:
        scene = self._scene
        toggles = [
            ("link frames", scene.show_frames),
            ("joint axes", scene.show_axes),
            ("stick figure", scene.show_sticks),
        ]
        checker_class = _contacts.checker_class()
        if checker_class is not None and scene.collision_nodes:
            self._checker = _contacts.collision_checker(
                self._robot, self._package_dirs, self._urdf_path, checker_class
            )
        if self._checker is not None:
            toggles += [
                ("collision geometry", scene.show_collisions),
                ("colour links in collision", self._colour_contacts),
            ]
        free_axis = self._solver.free_rotation_axis
        self._panel = _panel.Panel(
            self.server.gui, self._tree.ranges, self._values, free_axis, toggles
        )
        for name, slider in self._panel.sliders.items():
            slider.on_update(self._on_slider(name))
        self._panel.reset.on_click(lambda _: self._reset())
        self._panel.q_text.on_update(self._on_q_text)
        self._panel.free_axis.on_update(self._on_free_axis)

    # --- events from the page -------------------------------------------------------

    def _syncing_now(self) -> bool:
        return getattr(self._syncing, "on", False)

    def _on_slider(self, name: str) -> Any:
        def moved(_: Any) -> None:
            if self._syncing_now():
                return
            with self._lock:
                # A value that is no finite number is refused, one outside the joint's
                # range clamped; the refresh puts the value in force back on the page.
                value = _panel.finite_number(self._panel.sliders[name].value)
                if value is not None:
                    self._values[name] = _clamped(value, self._ranges[name])
                self._refresh(move_handle=True)

        return moved

    def _on_q_text(self, _: Any) -> None:
        if self._syncing_now():
            return
        try:
            self.set_q(_panel.parse_q_text(self._panel.q_text.value))
        except ValueError as error:
            with self._lock:
                self._panel.show_error("q not set", error)

    def _reset(self) -> None:
        with self._lock:
            self._values = dict(self._home)
            self._refresh(move_handle=True)

    def _on_free_axis(self, _: Any) -> None:
        value = self._panel.free_axis.value
        if value not in ("none", "x", "y", "z"):
            return
        with self._solver_lock:  # never while the worker solves
            self._solver.free_rotation_axis = None if value == "none" else value

    def _on_handle_moved(self, event: Any) -> None:
        if event.phase == "start":
            return
        target = _follow.handle_target(self._scene.handle.position, self._scene.handle.wxyz)
        if target is None:  # not a pose: the handle goes back on the end link
            with self._lock:
                self._scene.forget_handle_pose()
                self._refresh(move_handle=True)
            return
        self._follower.request(target)

    def _colour_contacts(self, on: bool) -> None:
        with self._lock:
            self._contacts_shown = on
            self._show_contacts()

    # --- the IK that follows the handle, on the follower's thread -------------------

    def _follow(self, target: _yarvel.Transform) -> None:
        with self._solver_lock:
            result = self._solver.solve(target, self.q)  # without the interpreter lock
        with self._lock:
            self._last_result = result
            self._set_chain_values(result.solution)
            self._refresh(move_handle=False, reached=result.converged)
        # Sent now rather than with the next of viser's 1/60 s windows: the arm
        # answers the hand within the solve's time.
        self.server.flush()

    # --- showing the state ----------------------------------------------------------

    def _refresh(self, move_handle: bool, reached: bool = True) -> None:
        """Sends the links' poses, the sliders, the readouts and (with `move_handle`) the
        handle at the end link; called with the lock held."""
        poses = self._tree.link_poses(self._values)
        end_pose = poses[self._end]
        q = self.q
        self._syncing.on = True
        try:
            with self.server.atomic():
                self._scene.place_links(poses)
                if move_handle:
                    self._scene.place_handle(end_pose)
                self._scene.colour_handle(reached)
                self._panel.show_values(self._values, q)
                self._show_readouts(end_pose, q, reached)
                if self._contacts_shown:
                    self._show_contacts()
        finally:
            self._syncing.on = False

    def _show_readouts(self, end_pose: _yarvel.Transform, q: np.ndarray, reached: bool) -> None:
        self._panel.show_readouts(
            end_pose,
            float(self._jacobian.get_manipulability(q)),
            self._jacobian.is_singular(q, threshold=SINGULARITY_THRESHOLD),
            missed=None if reached else self._last_result,
        )

    def _show_contacts(self) -> None:
        colliding = (
            _contacts.colliding_links(self._checker, self._values)
            if self._contacts_shown
            else set()
        )
        self._scene.show_contacts(colliding)
