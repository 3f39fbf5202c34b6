"""The robot live in a browser: ``yarvel.view`` and ``yarvel view``.

A local web page (served by viser, the optional extra ``yarvel[view]``) shows the
robot with its meshes, a slider per independent joint, and a handle on the end link:
dragging the handle runs RobustIKSolver in distance mode from the current joint
values, so the arm follows the hand without jumping to another branch.

viser and trimesh are imported when a viewer starts, never by ``import yarvel``.
"""

from __future__ import annotations

import contextlib
import io
import logging
import math
import os
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import _yarvel
from yarvel import _loading
from yarvel.viewer import _origins, _shapes
from yarvel.viewer._tree import RobotTree

if TYPE_CHECKING:
    import viser

__all__ = ["MISSING_VIEWER", "Viewer", "ViewerMissingError", "view"]

MISSING_VIEWER = "the viewer needs viser and trimesh: pip install 'yarvel[view]'"
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
# Below this smallest singular value of the end link's Jacobian the readout warns.
SINGULARITY_THRESHOLD = 1e-2
# Colours of the ball at the handle: reached, and left unreachable (RGB 0-255).
HANDLE_COLOUR = (40, 160, 255)
UNREACHABLE_COLOUR = (230, 30, 30)
# Random configurations that find the pairs always in contact, which the
# colouring of links in collision leaves out.
COLLISION_SAMPLES = 1000
# Time for one IK solve while dragging: distance mode searches all of it.
FOLLOW_TIME_BUDGET = 0.005
logger = logging.getLogger("yarvel")

PoseLike = Any  # a Transform or a 4x4 array-like


class ViewerMissingError(ImportError):
    """viser or trimesh is not installed."""


def _quiet() -> contextlib.AbstractContextManager[Any]:
    """Standard output held back: viser's banners are not the caller's output."""
    return contextlib.redirect_stdout(io.StringIO())


def _import_viser() -> Any:
    try:
        import trimesh  # noqa: F401 - the meshes need it; fail before the server starts
        import viser
    except ImportError as error:
        raise ViewerMissingError(MISSING_VIEWER) from error
    return viser


def is_loopback(host: str) -> bool:
    return host in LOOPBACK_HOSTS or host.startswith("127.")


def _as_transform(pose: PoseLike) -> _yarvel.Transform:
    if isinstance(pose, _yarvel.Transform):
        return pose
    return _yarvel.Transform.from_matrix(np.asarray(pose, dtype=float))


def markdown_text(text: str) -> str:
    """`text` as literal text inside the panel's markdown, which renders HTML too: the
    HTML characters as entities, every other ASCII punctuation mark escaped, on one line.
    Whatever a page or a file holds (a <style> element, a markdown image of a local file)
    is then shown as written, never interpreted."""
    entities = {"<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&#39;"}
    out = []
    for char in " ".join(str(text).split()):
        if char in entities:
            out.append(entities[char])
        elif char.isascii() and not char.isalnum() and not char.isspace():
            out.append("\\" + char)
        else:
            out.append(char)
    return "".join(out)


def _finite_number(value: Any) -> float | None:
    """`value` as a finite float, or None (a page may send anything)."""
    try:
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    return number if math.isfinite(number) else None


def _finite_vector(values: Any, size: int) -> np.ndarray | None:
    """`values` as `size` finite floats, or None."""
    try:
        vector = np.asarray(values, dtype=float)
    except (TypeError, ValueError, OverflowError):
        return None
    if vector.shape != (size,) or not np.all(np.isfinite(vector)):
        return None
    return vector


def _node_name(prefix: str, link: str) -> str:
    # A "/" in a link name would make viser nest the node under another.
    return f"{prefix}/{link.replace('/', '|')}"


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
        viser = _import_viser()
        self._robot = robot
        self._chain = _yarvel.KinematicChain(robot, end, base)
        self._tree = RobotTree(robot, self._chain)
        self._jacobian = _yarvel.JacobianCalculator(robot, end, base)
        self._solver = _yarvel.RobustIKSolver(robot, end, base, distance_mode=True,
                                              time_budget=FOLLOW_TIME_BUDGET,
                                              free_rotation_axis=free_axis)  # fmt: skip
        self._end = self._chain.get_end_link()
        self._dof = self._chain.get_num_joints()
        self._lock = threading.RLock()
        self._solver_lock = threading.Lock()
        self._syncing = threading.local()
        self._values = {r.name: min(max(0.0, r.lower), r.upper) for r in self._tree.ranges}
        self._ranges = {r.name: r for r in self._tree.ranges}
        self._home = dict(self._values)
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
        self._meshes = _shapes.MeshLoader(self._package_dirs, self._urdf_path,
                                          strict=robot.strict_meshes)  # fmt: skip
        allowed = list(allow_origins)
        _origins.OriginPolicy(host, port, allowed)  # a wrong origin fails before serving
        self._follow_target: _yarvel.Transform | None = None
        self._follow_done: list[threading.Event] = []
        self._follow_wake = threading.Condition()
        self._closed = False
        self._worker: threading.Thread | None = None

        with _quiet():  # viser prints a banner; the caller says where the page is
            self.server: viser.ViserServer = viser.ViserServer(host=host, port=port, verbose=False)
        self.host = host
        self.port = self.server.get_port()
        try:
            _origins.guard(self.server, _origins.OriginPolicy(host, self.port, allowed))
            if on_listening is not None:
                on_listening(self.url)
            self._build_scene()
            self._build_gui()
            self._worker = threading.Thread(target=self._follow_loop, name="yarvel-view-ik",
                                            daemon=True)  # fmt: skip
            self._worker.start()
            self._refresh(move_handle=True)
        except BaseException:  # Ctrl-C while the meshes are read, too
            self.close()
            raise

    # --- public API -----------------------------------------------------------------

    @property
    def url(self) -> str:
        """The page's address, e.g. http://127.0.0.1:8080."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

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
        return dict(self._sliders)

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
            self._handle.position = _shapes.position(target)
            self._handle.wxyz = _shapes.wxyz(target)
        self._request_follow(target).wait()
        with self._lock:
            assert self._last_result is not None
            return self._last_result

    def close(self) -> None:
        """Stops the IK worker and the web server; idempotent."""
        with self._follow_wake:
            if self._closed:
                return
            self._closed = True
            self._follow_wake.notify_all()
        if self._worker is not None:
            self._worker.join()
        with _quiet():
            self.server.stop()

    def __enter__(self) -> Viewer:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"Viewer(robot='{self._robot.get_name()}', end='{self._end}', "
                f"url='{self.url}', q={np.round(self.q, 4).tolist()})")  # fmt: skip

    # --- joint values ---------------------------------------------------------------

    def _checked_q(self, q: Sequence[float] | np.ndarray) -> np.ndarray:
        values = np.asarray(q, dtype=float).reshape(-1)
        if values.shape != (self._dof,):
            chain = f"{self._chain.get_base_link()} -> {self._end}"
            raise ValueError(f"q has {values.size} values; the chain {chain} has {self._dof} "
                             "joints")
        if not np.all(np.isfinite(values)):
            raise ValueError("q: joint values must be finite")
        return values

    def _set_chain_values(self, q: np.ndarray) -> None:
        for joint_range, value in zip(self._tree.ranges, q):
            self._values[joint_range.name] = min(max(float(value), joint_range.lower),
                                                 joint_range.upper)  # fmt: skip

    # --- the scene ------------------------------------------------------------------

    def _colour_of(self, visual: _yarvel.Visual) -> tuple[float, ...] | None:
        if visual.color is not None:
            return tuple(float(c) for c in visual.color)
        if visual.material_name is not None:
            return self._materials.get(visual.material_name)
        return None

    def _build_scene(self) -> None:
        scene = self.server.scene
        self._link_nodes: dict[str, Any] = {}
        self._sticks: dict[str, Any] = {}
        self._axes: list[Any] = []
        # (link, node) of each collision shape, and of its red twin shown in contact.
        self._collision_nodes: list[tuple[str, Any]] = []
        self._contact_nodes: list[tuple[str, Any]] = []
        self._fallback_links: set[str] = set()
        any_visual = False
        with_collisions = hasattr(_yarvel_package(), "CollisionChecker")
        poses = self._tree.link_poses(self._values)
        span = self._extent(poses)
        self._span = span
        for link_name in self._tree.links:
            node = _node_name("/robot", link_name)
            self._link_nodes[link_name] = scene.add_frame(node, show_axes=False,
                                                          axes_length=0.12 * span,
                                                          axes_radius=0.006 * span)  # fmt: skip
            link = self._robot.get_link(link_name)
            if link is None:
                continue
            for index, visual in enumerate(link.get_visuals()):
                any_visual = True
                colour = self._colour_of(visual) or _shapes.DEFAULT_COLOUR
                if _shapes.add_shape(scene, f"{node}/visual{index}", visual.geometry, visual.origin,
                                     colour, self._meshes) is None:  # fmt: skip
                    self._fallback_links.add(link_name)
            for index, collision in enumerate(link.get_collisions() if with_collisions else []):
                for colour, nodes in ((_shapes.COLLISION_COLOUR, self._collision_nodes),
                                      (_shapes.CONTACT_COLOUR, self._contact_nodes)):
                    shape = _shapes.add_shape(scene, f"{node}/collision{index}-{len(nodes)}",
                                              collision.geometry, collision.origin, colour,
                                              self._meshes, visible=False)  # fmt: skip
                    if shape is not None:
                        nodes.append((link_name, shape))
            points = _shapes.stick_points(self._robot, link_name)
            if len(points):
                self._sticks[link_name] = scene.add_line_segments(
                    f"{node}/stick", points, colors=(64, 64, 64), thickness=0.015 * span,
                    visible=link_name in self._fallback_links)  # fmt: skip
        if not any_visual:
            self._fallback_links.update(self._sticks)
            for stick in self._sticks.values():
                stick.visible = True
        self._add_joint_axes(span)
        self._handle = scene.add_transform_controls("/target", scale=0.25 * span, depth_test=False)
        self._handle_ball = scene.add_icosphere("/target/ball", radius=0.02 * span,
                                                color=HANDLE_COLOUR)  # fmt: skip
        self._handle.on_update(self._on_handle_moved)
        scene.add_grid("/ground", width=3 * span, height=3 * span, cell_size=0.1 * span,
                       section_size=0.5 * span)  # fmt: skip
        centre = np.mean([p.translation() for p in poses.values()], axis=0)
        self.server.initial_camera.look_at = tuple(float(c) for c in centre)
        self.server.initial_camera.position = tuple(
            float(c) for c in centre + np.array([1.0, -1.0, 0.55]) * span)  # fmt: skip

    @staticmethod
    def _extent(poses: Mapping[str, _yarvel.Transform]) -> float:
        points = np.array([pose.translation() for pose in poses.values()])
        span = float(np.max(np.ptp(points, axis=0))) if len(points) > 1 else 0.0
        return max(span, 0.3)

    def _add_joint_axes(self, span: float) -> None:
        for joint in self._tree.joints:
            axis = np.asarray(joint.get_axis(), dtype=float)
            norm = np.linalg.norm(axis)
            if not joint.is_actuated() or norm == 0:
                continue
            # The joint frame is the child link's frame; the axis is stored in it.
            tip = 0.15 * span * axis / norm
            node = _node_name("/robot", joint.get_child_link())
            self._axes.append(self.server.scene.add_arrows(
                f"{node}/axis", points=np.array([[[0, 0, 0], tip]], dtype=np.float32),
                colors=(255, 140, 0), shaft_radius=0.004 * span, head_radius=0.01 * span,
                head_length=0.025 * span, visible=False))  # fmt: skip

    # --- the panel ------------------------------------------------------------------

    def _build_gui(self) -> None:
        gui = self.server.gui
        self._sliders: dict[str, Any] = {}
        self._checker: Any = None
        self._contacts_shown = False
        with gui.add_folder("Joints"):
            for joint_range in self._tree.ranges:
                step = max((joint_range.upper - joint_range.lower) / 1000.0, 1e-6)
                slider = gui.add_slider(joint_range.name, min=joint_range.lower,
                                        max=joint_range.upper, step=step,
                                        initial_value=self._values[joint_range.name])  # fmt: skip
                slider.on_update(self._on_slider(joint_range.name))
                self._sliders[joint_range.name] = slider
            reset = gui.add_button("Reset")
            reset.on_click(lambda _: self._reset())
            self._q_text = gui.add_text("q", initial_value="", hint="the chain's joint vector "
                                        "(for --q); edit to set")  # fmt: skip
            self._q_text.on_update(self._on_q_text)
        with gui.add_folder("End link"):
            self._pose_text = gui.add_text("pose", initial_value="", disabled=True,
                                           hint="x y z [m], roll pitch yaw [rad]; base frame")
            self._manipulability_text = gui.add_text("manipulability", initial_value="",
                                                     disabled=True)  # fmt: skip
            self._status = gui.add_markdown("")
            free_axis = self._solver.free_rotation_axis
            self._free_axis = gui.add_dropdown("free tool axis", ("none", "x", "y", "z"),
                                               initial_value=free_axis or "none")  # fmt: skip
            self._free_axis.on_update(self._on_free_axis)
        with gui.add_folder("Show"):
            self._add_toggle("link frames", False, self._show_frames)
            self._add_toggle("joint axes", False, self._show_axes)
            self._add_toggle("stick figure", False, self._show_sticks)
            checker_class = getattr(_yarvel_package(), "CollisionChecker", None)
            if checker_class is not None and self._collision_nodes:
                self._checker = self._collision_checker(checker_class)
            if self._checker is not None:
                self._add_toggle("collision geometry", False, self._show_collisions)
                self._add_toggle("colour links in collision", False, self._colour_contacts)

    def _collision_checker(self, checker_class: Any) -> Any:
        """A checker of the robot's own meshes that leaves out the pairs always in
        contact (found by sampling, as set-up tools do): they would always be red."""
        yarvel = _yarvel_package()
        paths = {"package_dirs": self._package_dirs, "urdf_path": self._urdf_path}
        try:
            sampled = yarvel.compute_disabled_collisions(self._robot, COLLISION_SAMPLES, **paths)
            always = [pair for pair in sampled if pair.reason == "Always"]
            return checker_class(self._robot, disabled=always, **paths)
        except (ValueError, RuntimeError) as error:
            # The robot is still worth viewing; the checker's warnings named the meshes.
            if self._robot.strict_meshes:
                raise
            logger.warning("no collision checks in the viewer: %s", error)
            return None

    def _add_toggle(self, label: str, value: bool, apply: Any) -> None:
        checkbox = self.server.gui.add_checkbox(label, initial_value=value)
        checkbox.on_update(lambda _: apply(bool(checkbox.value)))
        if value:
            apply(value)

    def _show_frames(self, on: bool) -> None:
        for node in self._link_nodes.values():
            node.show_axes = on

    def _show_axes(self, on: bool) -> None:
        for arrow in self._axes:
            arrow.visible = on

    def _show_sticks(self, on: bool) -> None:
        for link, stick in self._sticks.items():
            stick.visible = on or link in self._fallback_links

    def _show_collisions(self, on: bool) -> None:
        for _, node in self._collision_nodes:
            node.visible = on

    def _colour_contacts(self, on: bool) -> None:
        with self._lock:
            self._contacts_shown = on
            self._show_contacts()

    def _show_contacts(self) -> None:
        colliding = (_colliding_links(self._checker, self._values) if self._contacts_shown
                     else set())  # fmt: skip
        for link, node in self._contact_nodes:
            node.visible = link in colliding

    # --- events ---------------------------------------------------------------------

    def _syncing_now(self) -> bool:
        return getattr(self._syncing, "on", False)

    def _on_slider(self, name: str) -> Any:
        def moved(_: Any) -> None:
            if self._syncing_now():
                return
            with self._lock:
                # A value that is no finite number is refused, one outside the joint's
                # range clamped; the refresh puts the value in force back on the page.
                value = _finite_number(self._sliders[name].value)
                if value is not None:
                    joint_range = self._ranges[name]
                    self._values[name] = min(max(value, joint_range.lower), joint_range.upper)
                self._refresh(move_handle=True)

        return moved

    def _on_q_text(self, _: Any) -> None:
        if self._syncing_now():
            return
        text = self._q_text.value.replace(",", " ").strip("[]() \n")
        try:
            self.set_q([float(word) for word in text.split()])
        except ValueError as error:
            with self._lock:
                self._status.content = f"**q not set:** {markdown_text(str(error))}"

    def _reset(self) -> None:
        with self._lock:
            self._values = dict(self._home)
            self._refresh(move_handle=True)

    def _on_free_axis(self, _: Any) -> None:
        value = self._free_axis.value
        if value not in ("none", "x", "y", "z"):
            return
        with self._solver_lock:  # never while the worker solves
            self._solver.free_rotation_axis = None if value == "none" else value

    def _on_handle_moved(self, event: Any) -> None:
        if event.phase == "start":
            return
        position = _finite_vector(self._handle.position, 3)
        wxyz = _finite_vector(self._handle.wxyz, 4)
        norm = float(np.linalg.norm(wxyz)) if wxyz is not None else 0.0
        if position is None or wxyz is None or not norm > 1e-12:
            # Not a pose: the handle goes back on the end link. viser keeps the page's
            # values as sent, and its setters cannot replace a vector of another
            # length: its copy is reset first, to values any pose differs from.
            with self._lock:
                self._handle._impl.position = np.full(3, np.nan)
                self._handle._impl.wxyz = np.full(4, np.nan)
                self._refresh(move_handle=True)
            return
        target = _yarvel.Transform.from_position_quaternion(position,
                                                            np.roll(wxyz / norm, -1))  # fmt: skip
        self._request_follow(target)

    # --- the IK that follows the handle ---------------------------------------------

    def _request_follow(self, target: _yarvel.Transform) -> threading.Event:
        """Hands `target` to the worker; a target not yet taken is replaced (a drag sends
        poses faster than they may be solved: only the newest matters)."""
        done = threading.Event()
        with self._follow_wake:
            if self._closed:
                done.set()
                return done
            self._follow_target = target
            self._follow_done.append(done)
            self._follow_wake.notify()
        return done

    def _follow_loop(self) -> None:
        while True:
            with self._follow_wake:
                while self._follow_target is None and not self._closed:
                    self._follow_wake.wait()
                if self._closed:
                    for done in self._follow_done:
                        done.set()
                    return
                target, self._follow_target = self._follow_target, None
                waiting, self._follow_done = self._follow_done, []
            try:
                with self._solver_lock:
                    result = self._solver.solve(target, self.q)  # without the interpreter lock
                with self._lock:
                    self._last_result = result
                    self._set_chain_values(result.solution)
                    self._refresh(move_handle=False, reached=result.converged)
                # Sent now rather than with the next of viser's 1/60 s windows: the arm
                # answers the hand within the solve's time.
                self.server.flush()
            except Exception:  # noqa: BLE001 - a closing server must not kill the worker
                logger.debug("viewer update failed", exc_info=True)
            finally:
                for done in waiting:
                    done.set()

    # --- showing the state ----------------------------------------------------------

    def _refresh(self, move_handle: bool, reached: bool = True) -> None:
        """Sends the links' poses, the sliders, the readouts and (with `move_handle`) the
        handle at the end link; called with the lock held."""
        poses = self._tree.link_poses(self._values)
        q = self.q
        self._syncing.on = True
        try:
            with self.server.atomic():
                for link, node in self._link_nodes.items():
                    pose = poses[link]
                    node.position = _shapes.position(pose)
                    node.wxyz = _shapes.wxyz(pose)
                end_pose = poses[self._end]
                if move_handle:
                    self._handle.position = _shapes.position(end_pose)
                    self._handle.wxyz = _shapes.wxyz(end_pose)
                self._handle_ball.color = HANDLE_COLOUR if reached else UNREACHABLE_COLOUR
                for name, slider in self._sliders.items():
                    slider.value = self._values[name]
                self._q_text.value = " ".join(f"{value:.6g}" for value in q)
                self._show_readouts(end_pose, q, reached)
                if self._contacts_shown:
                    self._show_contacts()
        finally:
            self._syncing.on = False

    def _show_readouts(self, end_pose: _yarvel.Transform, q: np.ndarray, reached: bool) -> None:
        xyz, rpy = end_pose.as_position_rpy()
        self._pose_text.value = "  ".join(f"{v:.4f}" for v in xyz) + "   " + "  ".join(
            f"{v:.4f}" for v in rpy)  # fmt: skip
        # max(..., 0.0) + 0.0: never "-0" for a singular pose.
        manipulability = max(float(self._jacobian.get_manipulability(q)), 0.0) + 0.0
        self._manipulability_text.value = f"{manipulability:.5g}"
        lines = []
        if not reached and self._last_result is not None:
            result = self._last_result
            lines.append(f"**unreachable**: best attempt {1000 * result.position_error:.1f} mm, "
                         f"{math.degrees(result.orientation_error):.1f}° away")  # fmt: skip
        if self._jacobian.is_singular(q, threshold=SINGULARITY_THRESHOLD):
            lines.append("**near a singularity**: some directions cannot be moved in")
        self._status.content = "\n\n".join(lines)


def _colliding_links(checker: Any, values: dict[str, float]) -> set[str]:
    """The links in contact at the joint values `values` (by joint name; the checker
    reads every independent joint of the robot, missing ones at 0), from the collision
    checker's distances of its enabled pairs (an obstacle is no link of the robot)."""
    q = np.array([values.get(name, 0.0) for name in checker.joint_names], dtype=float)
    return {link for pair in checker.distances(q) if pair.distance <= 0.0
            for link in (pair.link_a, pair.link_b)} - set(checker.obstacles)  # fmt: skip


def _yarvel_package() -> Any:
    import yarvel

    return yarvel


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
            stack2.append((joint.get_child_link(), counted + int(actuated and alone),
                           branch_joints + int(joint.is_actuated() and not alone),
                           depth + 1))  # fmt: skip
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
    ``robot.package_dirs`` and ``robot.urdf_path``, set when it was loaded). `free_axis` ('x', 'y', 'z') leaves the rotation about that axis
    of the end link free while dragging. The server listens on `host`:`port` (the
    next free port when taken; 0: any) and answers only pages of its own address and of
    `allow_origins` (e.g. "http://myhost:8080"); `xacro` expands a robot file as
    ``load_robot`` does (a xacro file is a program: only files from a trusted source).

    Raises ViewerMissingError (an ImportError) when viser or trimesh is missing,
    ValueError for an unknown link or a wrong q, and what ``load_robot`` raises.
    """
    _import_viser()
    materials: dict[str, tuple[float, ...]] = {}
    if isinstance(robot, (str, os.PathLike)):
        source = robot
        robot = _loading.load_robot(source, package_dirs=package_dirs, xacro=xacro)
    if urdf_path is None:
        urdf_path = robot.urdf_path
    if urdf_path is not None:
        materials = _shapes.robot_materials(urdf_path)
    return Viewer(robot, end or default_end_link(robot, base), base, q, host=host, port=port,
                  package_dirs=package_dirs, urdf_path=urdf_path, free_axis=free_axis,
                  materials=materials, allow_origins=allow_origins)  # fmt: skip
