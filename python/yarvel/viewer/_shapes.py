"""What the viewer draws of a link: its visual or collision shapes, as viser scene nodes.

Meshes (STL, DAE, OBJ and whatever else trimesh reads) are sent as binary glTF with
their own materials; a mesh without colours of its own takes the URDF's colour. A
mesh that cannot be found or read is reported once per file on the "yarvel" logger
and its link is drawn as a stick figure instead.
"""

from __future__ import annotations

import functools
import logging
import os
import threading
import xml.etree.ElementTree as ElementTree
from collections.abc import Sequence
from typing import Any

import numpy as np

import _yarvel

logger = logging.getLogger("yarvel")

# Grey of a shape for which neither the URDF nor the mesh gives a colour (RGBA, 0-1).
DEFAULT_COLOUR = (0.72, 0.72, 0.75, 1.0)
# Collision shapes are drawn see-through over the visuals.
COLLISION_COLOUR = (1.0, 0.55, 0.1, 0.45)
# A link in contact shows its collision shapes in red.
CONTACT_COLOUR = (0.9, 0.1, 0.1, 0.7)


def wxyz(rotation_or_transform: Any) -> tuple[float, float, float, float]:
    """viser's (w, x, y, z) quaternion of a Transform."""
    _, (x, y, z, w) = rotation_or_transform.as_position_quaternion()
    return (float(w), float(x), float(y), float(z))


def position(transform: _yarvel.Transform) -> tuple[float, float, float]:
    x, y, z = transform.translation()
    return (float(x), float(y), float(z))


def rgb255(colour: Sequence[float]) -> tuple[int, int, int]:
    red, green, blue = (int(round(255 * min(max(float(c), 0.0), 1.0))) for c in colour[:3])
    return (red, green, blue)


def robot_materials(urdf_path: str | os.PathLike[str] | None) -> dict[str, tuple[float, ...]]:
    """The colours of the materials a URDF file defines at the robot level, by name.

    The reader keeps a visual's material name, and a colour only where the visual
    gives one inline; most files define their materials once at the top instead."""
    if urdf_path is None:
        return {}
    try:
        root = ElementTree.parse(os.fspath(urdf_path)).getroot()
    except (ElementTree.ParseError, OSError):
        return {}
    colours = {}
    for material in root.findall("material"):
        colour = material.find("color")
        if material.get("name") and colour is not None and colour.get("rgba"):
            try:
                values = tuple(float(value) for value in colour.get("rgba", "").split())
            except ValueError:
                continue
            if len(values) == 4:
                colours[material.get("name", "")] = values
    return colours


class MeshLoader:
    """Mesh files as GLB bytes, each file read once; a missing or unreadable file is
    reported once and gives None."""

    def __init__(
        self, package_dirs: Sequence[str] | None, urdf_path: str | None, strict: bool = False
    ) -> None:
        self._package_dirs = list(package_dirs) if package_dirs else None
        self._urdf_path = urdf_path
        self._strict = strict  # a file that cannot be read is an error, not a warning
        self._reported: set[str] = set()
        self._lock = threading.Lock()

    def resolve(self, uri: str) -> str | None:
        try:
            return _yarvel.resolve_resource(
                uri, package_dirs=self._package_dirs, urdf_path=self._urdf_path
            )
        except RuntimeError as error:
            self._report(uri, str(error))
            return None

    def _report(self, name: str, why: str) -> None:
        if self._strict:
            raise RuntimeError(why)
        with self._lock:
            if name in self._reported:
                return
            self._reported.add(name)
        logger.warning(
            "%s; not drawn (a link without its visual mesh is drawn as a stick figure)", why
        )

    def glb(
        self, uri: str, scale: tuple[float, ...], colour: tuple[float, ...] | None
    ) -> bytes | None:
        path = self.resolve(uri)
        if path is None:
            return None
        if not os.path.isfile(path):
            where = "" if path == uri else f": {path}"
            self._report(uri, f"mesh {uri}: no such file{where}")
            return None
        try:
            return _glb_of_file(path, tuple(float(s) for s in scale), colour)
        except Exception as error:  # noqa: BLE001 - trimesh raises many kinds for bad files
            self._report(uri, f"mesh {uri}: cannot read {path} ({type(error).__name__}: {error})")
            return None


def _has_own_look(scene: Any) -> bool:
    """True when some part of the mesh brings its colours or textures (DAE, OBJ with MTL)."""
    for geometry in scene.geometry.values():
        visual = getattr(geometry, "visual", None)
        if visual is not None and (visual.kind == "texture" or visual.defined):
            return True
    return False


@functools.lru_cache(maxsize=256)
def _glb_of_file(path: str, scale: tuple[float, ...], colour: tuple[float, ...] | None) -> bytes:
    import trimesh

    loaded = trimesh.load(path)
    scene = loaded if isinstance(loaded, trimesh.Scene) else trimesh.Scene(loaded)
    if not _has_own_look(scene):
        colour = colour or DEFAULT_COLOUR
        rgba = [*rgb255(colour), int(round(255 * min(max(colour[3], 0.0), 1.0)))]
        for geometry in scene.geometry.values():
            if hasattr(geometry, "visual"):
                # A material rather than per-face colours, whose export needs scipy.
                material = trimesh.visual.material.PBRMaterial(baseColorFactor=rgba)
                geometry.visual = trimesh.visual.TextureVisuals(material=material)
    if scale != (1.0, 1.0, 1.0):
        scene.apply_transform(np.diag([*scale, 1.0]))
    return scene.export(file_type="glb")


def add_shape(
    scene: Any,
    name: str,
    geometry: _yarvel.Geometry,
    origin: _yarvel.Transform,
    colour: tuple[float, ...],
    meshes: MeshLoader,
    visible: bool = True,
) -> Any | None:
    """A scene node for one URDF shape at `origin` in its link's node; None when its
    mesh is missing."""
    pose = {"wxyz": wxyz(origin), "position": position(origin), "visible": visible}
    opacity = float(colour[3]) if colour[3] < 1.0 else None
    kind = geometry.type
    if kind == _yarvel.GeometryType.Box:
        return scene.add_box(
            name, color=rgb255(colour), dimensions=tuple(geometry.box_size), opacity=opacity, **pose
        )
    if kind == _yarvel.GeometryType.Cylinder:
        return scene.add_cylinder(
            name,
            radius=geometry.cylinder_radius,
            height=geometry.cylinder_length,
            color=rgb255(colour),
            opacity=opacity,
            **pose,
        )
    if kind == _yarvel.GeometryType.Sphere:
        return scene.add_icosphere(
            name, radius=geometry.sphere_radius, color=rgb255(colour), opacity=opacity, **pose
        )
    data = meshes.glb(geometry.mesh_filename, tuple(geometry.mesh_scale), colour)
    if data is None:
        return None
    return scene.add_glb(name, data, **pose)


def stick_points(robot: _yarvel.Robot, link: str) -> np.ndarray:
    """Segments, in `link`'s frame, from its origin to each child joint's origin: the
    stick figure of _picture, fixed to the link so that it moves with it."""
    ends = [joint.get_origin().translation() for joint in robot.get_child_joints(link)]
    ends = [end for end in ends if np.linalg.norm(end) > 1e-9]
    if not ends:
        return np.zeros((0, 2, 3))
    return np.array([[np.zeros(3), end] for end in ends], dtype=np.float32)
