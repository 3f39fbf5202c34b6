"""The robot in the viewer's 3-D scene: a node per link, the handle, the ground.

Each link below the base gets a frame node that moves with it, holding its visual
shapes, its collision shapes (hidden; with red twins shown when the link is in
contact), its stick figure and the axis of the joint into it.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

import _yarvel
from yarvel.viewer import _shapes
from yarvel.viewer._tree import RobotTree

# Colours of the ball at the handle: reached, and left unreachable (RGB 0-255).
HANDLE_COLOUR = (40, 160, 255)
UNREACHABLE_COLOUR = (230, 30, 30)


def node_name(prefix: str, link: str) -> str:
    # A "/" in a link name would make viser nest the node under another.
    return f"{prefix}/{link.replace('/', '|')}"


def extent(poses: Mapping[str, _yarvel.Transform]) -> float:
    """The size of the robot (the widest spread of its link origins, at least 0.3 m),
    which scales the handle, the arrows and the ground."""
    points = np.array([pose.translation() for pose in poses.values()])
    span = float(np.max(np.ptp(points, axis=0))) if len(points) > 1 else 0.0
    return max(span, 0.3)


def visual_colour(
    visual: _yarvel.Visual, materials: Mapping[str, tuple[float, ...]]
) -> tuple[float, ...] | None:
    """The visual's inline colour, else its robot-level material's, else None."""
    if visual.color is not None:
        return tuple(float(c) for c in visual.color)
    if visual.material_name is not None:
        return materials.get(visual.material_name)
    return None


class RobotScene:
    """The scene nodes of the links of `tree` on viser `server`, placed at `poses`."""

    def __init__(
        self,
        server: Any,
        tree: RobotTree,
        poses: Mapping[str, _yarvel.Transform],
        meshes: _shapes.MeshLoader,
        materials: Mapping[str, tuple[float, ...]],
        with_collisions: bool,
    ) -> None:
        self._scene = server.scene
        self._robot = tree.robot
        self.span = extent(poses)
        self.link_nodes: dict[str, Any] = {}
        self.sticks: dict[str, Any] = {}
        self.axes: list[Any] = []
        # (link, node) of each collision shape, and of its red twin shown in contact.
        self.collision_nodes: list[tuple[str, Any]] = []
        self.contact_nodes: list[tuple[str, Any]] = []
        # Links drawn as a stick figure whatever the toggle: a mesh of theirs is missing.
        self.fallback_links: set[str] = set()
        any_visual = False
        for link in tree.links:
            any_visual |= self._add_link(link, meshes, materials, with_collisions)
        if not any_visual:
            self.fallback_links.update(self.sticks)
            for stick in self.sticks.values():
                stick.visible = True
        self._add_joint_axes(tree.joints)
        self.handle = self._scene.add_transform_controls(
            "/target", scale=0.25 * self.span, depth_test=False
        )
        self.handle_ball = self._scene.add_icosphere(
            "/target/ball", radius=0.02 * self.span, color=HANDLE_COLOUR
        )
        self._add_ground_and_camera(server, poses)

    def _add_link(
        self,
        link_name: str,
        meshes: _shapes.MeshLoader,
        materials: Mapping[str, tuple[float, ...]],
        with_collisions: bool,
    ) -> bool:
        """Adds the link's node and what it holds; True when it has a visual."""
        node = node_name("/robot", link_name)
        span = self.span
        self.link_nodes[link_name] = self._scene.add_frame(
            node, show_axes=False, axes_length=0.12 * span, axes_radius=0.006 * span
        )
        link = self._robot.get_link(link_name)
        if link is None:
            return False
        visuals = link.get_visuals()
        for index, visual in enumerate(visuals):
            colour = visual_colour(visual, materials) or _shapes.DEFAULT_COLOUR
            name = f"{node}/visual{index}"
            shape = _shapes.add_shape(
                self._scene, name, visual.geometry, visual.origin, colour, meshes
            )
            if shape is None:
                self.fallback_links.add(link_name)
        for index, collision in enumerate(link.get_collisions() if with_collisions else []):
            self._add_collision(link_name, f"{node}/collision{index}", collision, meshes)
        points = _shapes.stick_points(self._robot, link_name)
        if len(points):
            self.sticks[link_name] = self._scene.add_line_segments(
                f"{node}/stick",
                points,
                colors=(64, 64, 64),
                thickness=0.015 * span,
                visible=link_name in self.fallback_links,
            )
        return bool(visuals)

    def _add_collision(
        self, link: str, name: str, collision: Any, meshes: _shapes.MeshLoader
    ) -> None:
        """The collision shape twice, hidden: in its own colour, and red for contact."""
        for colour, nodes in (
            (_shapes.COLLISION_COLOUR, self.collision_nodes),
            (_shapes.CONTACT_COLOUR, self.contact_nodes),
        ):
            shape = _shapes.add_shape(
                self._scene,
                f"{name}-{len(nodes)}",
                collision.geometry,
                collision.origin,
                colour,
                meshes,
                visible=False,
            )
            if shape is not None:
                nodes.append((link, shape))

    def _add_joint_axes(self, joints: Iterable[_yarvel.Joint]) -> None:
        span = self.span
        for joint in joints:
            axis = np.asarray(joint.get_axis(), dtype=float)
            norm = np.linalg.norm(axis)
            if not joint.is_actuated() or norm == 0:
                continue
            # The joint frame is the child link's frame; the axis is stored in it.
            tip = 0.15 * span * axis / norm
            node = node_name("/robot", joint.get_child_link())
            self.axes.append(
                self._scene.add_arrows(
                    f"{node}/axis",
                    points=np.array([[[0, 0, 0], tip]], dtype=np.float32),
                    colors=(255, 140, 0),
                    shaft_radius=0.004 * span,
                    head_radius=0.01 * span,
                    head_length=0.025 * span,
                    visible=False,
                )
            )

    def _add_ground_and_camera(self, server: Any, poses: Mapping[str, _yarvel.Transform]) -> None:
        span = self.span
        self._scene.add_grid(
            "/ground",
            width=3 * span,
            height=3 * span,
            cell_size=0.1 * span,
            section_size=0.5 * span,
        )
        centre = np.mean([p.translation() for p in poses.values()], axis=0)
        server.initial_camera.look_at = tuple(float(c) for c in centre)
        server.initial_camera.position = tuple(
            float(c) for c in centre + np.array([1.0, -1.0, 0.55]) * span
        )

    # --- what is shown --------------------------------------------------------------

    def place_links(self, poses: Mapping[str, _yarvel.Transform]) -> None:
        for link, node in self.link_nodes.items():
            pose = poses[link]
            node.position = _shapes.position(pose)
            node.wxyz = _shapes.wxyz(pose)

    def place_handle(self, pose: _yarvel.Transform) -> None:
        self.handle.position = _shapes.position(pose)
        self.handle.wxyz = _shapes.wxyz(pose)

    def forget_handle_pose(self) -> None:
        """Makes the next place_handle send the pose to the page whatever the page sent.

        viser keeps the page's values as sent, and its setters cannot replace a vector
        of another length: its copy is reset to values any pose differs from."""
        self.handle._impl.position = np.full(3, np.nan)
        self.handle._impl.wxyz = np.full(4, np.nan)

    def colour_handle(self, reached: bool) -> None:
        self.handle_ball.color = HANDLE_COLOUR if reached else UNREACHABLE_COLOUR

    def show_frames(self, on: bool) -> None:
        for node in self.link_nodes.values():
            node.show_axes = on

    def show_axes(self, on: bool) -> None:
        for arrow in self.axes:
            arrow.visible = on

    def show_sticks(self, on: bool) -> None:
        for link, stick in self.sticks.items():
            stick.visible = on or link in self.fallback_links

    def show_collisions(self, on: bool) -> None:
        for _, node in self.collision_nodes:
            node.visible = on

    def show_contacts(self, colliding: set[str]) -> None:
        """The red twins of the links in `colliding` shown, the others hidden."""
        for link, node in self.contact_nodes:
            node.visible = link in colliding
