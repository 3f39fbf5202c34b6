"""Obstacle scene files (--obstacles scene.json), shared by the subcommands that
check collisions:

    {"obstacles": [
      {"name": "table", "type": "box", "size": [1.2, 1.2, 0.04],
       "xyz": [0.4, 0, -0.05], "rpy": [0, 0, 0]},
      {"name": "ball", "type": "sphere", "radius": 0.1, "xyz": [0.5, 0.2, 0.4]},
      {"name": "post", "type": "cylinder", "radius": 0.05, "length": 0.8},
      {"name": "part", "type": "mesh", "filename": "part.stl", "scale": [1, 1, 1]}]}

Poses are in the robot's root frame; xyz and rpy default to zero, a mesh's scale
to one; a relative mesh path is relative to the scene file. Anything else is an
InputError naming the file and the obstacle.
"""

import json
import math
import pathlib
from typing import NamedTuple

import numpy as np

import yarvel
from yarvel.cli._errors import InputError

# fmt: off
SHAPE_KEYS = {"box": {"size"}, "sphere": {"radius"}, "cylinder": {"radius", "length"},
              "mesh": {"filename", "scale"}}
# fmt: on
POSE_KEYS = {"name", "type", "xyz", "rpy"}


class SceneObstacle(NamedTuple):
    name: str
    geometry: "yarvel.Geometry"
    pose: "yarvel.Transform"


def numbers(value, count, where):
    if (
        not isinstance(value, list)
        or len(value) != count
        or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
            for v in value
        )
    ):
        raise InputError(f"{where}: expected a list of {count} finite numbers, got {value!r}")
    return [float(v) for v in value]


def positive(value, where):
    if (
        isinstance(value, bool)
        or not isinstance(value, (int, float))
        or not value > 0
        or not math.isfinite(value)
    ):
        raise InputError(f"{where}: expected a positive number, got {value!r}")
    return float(value)


def geometry_of(entry, kind, where, folder):
    geometry = yarvel.Geometry()
    if kind == "box":
        geometry.type = yarvel.GeometryType.Box
        size = numbers(entry.get("size"), 3, f"{where}: size")
        geometry.box_size = np.array([positive(v, f"{where}: size") for v in size])
    elif kind == "sphere":
        geometry.type = yarvel.GeometryType.Sphere
        geometry.sphere_radius = positive(entry.get("radius"), f"{where}: radius")
    elif kind == "cylinder":
        geometry.type = yarvel.GeometryType.Cylinder
        geometry.cylinder_radius = positive(entry.get("radius"), f"{where}: radius")
        geometry.cylinder_length = positive(entry.get("length"), f"{where}: length")
    else:
        geometry.type = yarvel.GeometryType.Mesh
        filename = entry.get("filename")
        if not isinstance(filename, str) or not filename:
            raise InputError(f"{where}: a mesh needs a 'filename'")
        path = pathlib.Path(filename)
        geometry.mesh_filename = str(
            path if path.is_absolute() or "://" in filename else folder / path
        )
        scale = numbers(entry.get("scale", [1, 1, 1]), 3, f"{where}: scale")
        if 0 in scale:  # a negative factor mirrors the mesh; zero flattens it
            raise InputError(f"{where}: scale: expected non-zero numbers, got {scale!r}")
        geometry.mesh_scale = np.array(scale)
    return geometry


def obstacle_of(entry, index, source, folder, seen):
    where = f"{source}: obstacle {index}"
    if not isinstance(entry, dict):
        raise InputError(f"{where}: expected an object, got {entry!r}")
    name = entry.get("name")
    if not isinstance(name, str) or not name:
        raise InputError(f"{where}: needs a 'name'")
    where = f"{source}: obstacle '{name}'"
    if name in seen:
        raise InputError(f"{where}: the name is used twice")
    seen.add(name)
    kind = entry.get("type")
    if kind not in SHAPE_KEYS:
        raise InputError(f"{where}: unknown type {kind!r}; expected one of {', '.join(SHAPE_KEYS)}")
    unknown = sorted(set(entry) - POSE_KEYS - SHAPE_KEYS[kind])
    if unknown:
        raise InputError(
            f"{where}: unknown key{'s' if len(unknown) > 1 else ''} "
            f"{', '.join(unknown)} for a {kind}"
        )
    xyz = numbers(entry.get("xyz", [0, 0, 0]), 3, f"{where}: xyz")
    rpy = numbers(entry.get("rpy", [0, 0, 0]), 3, f"{where}: rpy")
    pose = yarvel.Transform.from_position_rpy(np.array(xyz), np.array(rpy))
    return SceneObstacle(name, geometry_of(entry, kind, where, folder), pose)


def read_scene(path):
    """The obstacles of a scene file, in file order."""
    path = pathlib.Path(path)
    try:
        document = json.loads(path.read_text())
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except (OSError, UnicodeDecodeError) as error:
        raise InputError(f"{path}: cannot read: {error}") from None
    except json.JSONDecodeError as error:
        raise InputError(f"{path}: not JSON: {error}") from None
    if (
        not isinstance(document, dict)
        or set(document) != {"obstacles"}
        or not isinstance(document["obstacles"], list)
    ):
        raise InputError(f"{path}: expected an object with one key, 'obstacles', holding a list")
    seen = set()
    return [
        obstacle_of(entry, index, path, path.parent, seen)
        for index, entry in enumerate(document["obstacles"])
    ]


def add_scene(checker, path):
    """Adds the obstacles of the scene file to a CollisionChecker."""
    for obstacle in read_scene(path):
        try:
            checker.add_obstacle(obstacle.name, obstacle.geometry, obstacle.pose)
        except (ValueError, RuntimeError) as error:
            raise InputError(f"{path}: {error}") from None


def require_collision_component():
    if not hasattr(yarvel, "CollisionChecker"):
        raise InputError(
            "this yarvel was built without its collision component (coal was not "
            "found): pip install 'yarvel[collision]', then build yarvel again"
        )


def add_collision_arguments(parser, obstacles=True, seed_flag="--seed"):
    """--srdf, --sample, --seed (named `seed_flag` where --seed means something else) and
    (with `obstacles`) --obstacles."""
    parser.add_argument(
        "--srdf",
        metavar="FILE",
        help="pairs never checked, from the file's <disable_collisions> (e.g. "
        "written by 'yarvel collisions'); default: sampled with --sample",
    )
    parser.add_argument(
        "--sample",
        type=int,
        default=10000,
        metavar="N",
        help="without --srdf: random configurations that find the pairs never "
        "or always in contact (default: 10000)",
    )
    parser.add_argument(
        seed_flag,
        type=int,
        default=0,
        metavar="N",
        dest="seed",
        help="seed of the sampling (default: 0)",
    )
    if obstacles:
        parser.add_argument(
            "--obstacles",
            metavar="SCENE.json",
            help="obstacles in the robot's root frame (see 'yarvel check --help')",
        )
    add_rest_argument(parser)


def add_rest_argument(parser):
    parser.add_argument(
        "--q-rest",
        nargs="+",
        metavar="NAME=VALUE",
        help="where the joints off the chain rest during collision checks: "
        "NAME=VALUE per joint, or one value per joint of the robot; "
        "default: each joint's zero clamped into its limits",
    )


def rest_configuration(names, default, entries):
    """The whole-robot vector of `--q-rest` `entries` (NAME=VALUE items changing `default`,
    or one number per joint of `names`); `default` itself without entries."""
    q = np.array(default, dtype=float)
    if not entries:
        return q
    if all("=" not in entry for entry in entries):
        if len(entries) != len(names):
            raise InputError(
                f"--q-rest has {len(entries)} value{'s' if len(entries) != 1 else ''};"
                f" the robot has {len(names)} joints ({' '.join(names)})"
            )
        pairs = list(zip(names, entries, strict=True))
    else:
        pairs = []
        for entry in entries:
            name, equals, value = entry.partition("=")
            if not equals:
                raise InputError(f"--q-rest: expected NAME=VALUE, got '{entry}'")
            pairs.append((name, value))
    for name, value in pairs:
        if name not in names:
            raise InputError(
                f"--q-rest: the robot has no joint '{name}' of its own (joints: {' '.join(names)})"
            )
        try:
            number = float(value)
        except ValueError:
            number = math.nan
        if not math.isfinite(number):
            raise InputError(f"--q-rest: '{name}' needs a finite number, got '{value}'")
        q[names.index(name)] = number
    return q


def disabled_pairs(robot, args):
    """The allowed-collision matrix: the --srdf file's, or sampled."""
    require_collision_component()
    # With no sample every pair would count as never in contact, and none be checked.
    if not args.srdf and args.sample < 1:
        raise InputError(f"--sample must be 1 or more, not {args.sample}")
    try:
        if args.srdf:
            return yarvel.read_srdf(args.srdf)
        # The robot knows where its meshes are (robot_of gave it the command's folders).
        return yarvel.compute_disabled_collisions(robot, args.sample, args.seed)
    except (ValueError, RuntimeError) as error:
        raise InputError(str(error)) from None


def collision_checker(robot, args):
    """A CollisionChecker for the robot of the command line, with the matrix of
    disabled_pairs and the obstacles of --obstacles."""
    disabled = disabled_pairs(robot, args)
    try:
        checker = yarvel.CollisionChecker(robot, disabled=disabled)
    except (ValueError, RuntimeError) as error:
        raise InputError(f"{args.robot}: {error}") from None
    if getattr(args, "obstacles", None):
        add_scene(checker, args.obstacles)
    checker.rest_configuration = rest_configuration(
        list(checker.joint_names), checker.rest_configuration, getattr(args, "q_rest", None)
    )
    return checker
