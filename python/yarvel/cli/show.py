"""yarvel show: a picture of the robot, three views and 3-D."""

import pathlib
import sys

import numpy as np

import yarvel
from yarvel._files import atomic_write
from yarvel._loading import robot_resource
from yarvel.cli._errors import InputError, UsageError
from yarvel.cli._output import add_json_argument, make_console, print_json, subcommand
from yarvel.cli._robots import (
    add_chain_arguments,
    add_q_argument,
    add_robot_argument,
    joint_vector,
    open_chain,
    robot_of,
)
from yarvel.cli._scene import add_collision_arguments, collision_checker, read_scene


def add_parser(subparsers):
    show = subcommand(
        subparsers,
        "show",
        "a picture of the robot: three views and 3-D",
        [
            "yarvel show arm7 -o arm7.png",
            "yarvel show arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0 -o bent.png",
            "yarvel show panda.urdf --collision --obstacles scene.json -o panda.png",
        ],
    )
    add_robot_argument(show)
    add_chain_arguments(show, end_required=False)
    add_q_argument(show)
    show.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="FILE",
        help="picture file (PNG; the suffix picks the format)",
    )
    show.add_argument(
        "--collision",
        action="store_true",
        help="draw the collision geometry and the obstacles, links in contact in red",
    )
    add_collision_arguments(show)
    add_json_argument(show)
    show.set_defaults(run=run)


def colliding_names(checker, chain, q):
    """Links and obstacles of the pairs in contact at the chain's q (the other joints at zero)."""
    values = dict(zip((joint.get_name() for joint in chain.get_joints()), q, strict=True))
    whole = np.array([values.get(name, 0.0) for name in checker.joint_names])
    names = set()
    for pair in checker.distances(whole):
        if pair.distance <= 0.0:
            names.update((pair.link_a, pair.link_b))
    return names


def element_edges(robot, link, geometry):
    """The wires of one collision shape of `link`; None, with a warning, for a mesh
    that cannot be found or read (an error with --strict-meshes): the link's stick
    is drawn all the same."""
    from yarvel import _picture

    if geometry.type != yarvel.GeometryType.Mesh:
        return _picture.shape_edges(geometry)
    try:
        return _picture.shape_edges(geometry, robot_resource(robot, geometry.mesh_filename))
    except Exception as error:  # noqa: BLE001 - the resolver and trimesh raise many kinds
        message = f"link '{link}': mesh {geometry.mesh_filename}: {error}"
        if robot.strict_meshes:
            raise InputError(message) from None
        sys.stderr.write(f"yarvel: warning: {message}; not drawn\n")
        return None


def collision_wires(robot, args, chain, q, link_poses):
    """The collision geometry of the drawn links and the obstacles, as coloured wires."""
    from yarvel import _picture

    checker = collision_checker(robot, args)
    red = colliding_names(checker, chain, q)
    wires = []
    for link, pose in link_poses.items():
        colour = _picture.COLLIDING_COLOUR if link in red else _picture.SHAPE_COLOUR
        for element in robot.get_link(link).get_collisions():
            edges = element_edges(robot, link, element.geometry)
            if edges is not None:
                wires.append(
                    (_picture.placed(_picture.placed(edges, element.origin), pose), colour)
                )
    root_to_base = yarvel.Transform()
    if chain.get_base_link() != robot.get_root_link():
        to_base = yarvel.ForwardKinematics(robot, chain.get_base_link(), "")
        root_to_base = to_base.compute(np.zeros(to_base.get_num_joints()))
    for obstacle in read_scene(args.obstacles) if args.obstacles else []:
        colour = _picture.COLLIDING_COLOUR if obstacle.name in red else _picture.OBSTACLE_COLOUR
        edges = _picture.placed(
            _picture.shape_edges(obstacle.geometry, obstacle.geometry.mesh_filename),
            root_to_base.inverse() * obstacle.pose,
        )
        wires.append((edges, colour))
    return wires


def write_picture(robot, end, base, q_values, path, args=None):
    """Draws the robot at q into `path`; without an end link, every joint at zero.
    With args.collision, the collision geometry and obstacles too."""
    from yarvel import _picture

    pyplot = _picture.load_pyplot()
    if pyplot is None:
        raise InputError(_picture.MISSING_MATPLOTLIB)
    end_given = bool(end)
    if not end_given:
        if q_values is not None:
            raise UsageError("--q needs --end (the chain the values belong to)")
        end = base or robot.get_root_link()
    chain = open_chain(robot, end, base)
    q = joint_vector(q_values, chain)
    link_poses = yarvel.ForwardKinematics(robot, end, base).compute_all_link_transforms(q)
    image_format = pathlib.Path(path).suffix.lstrip(".").lower() or "png"
    drawn_end = end if end_given else ""  # without --end the picture names no end link
    wires = []
    if args is not None and args.collision:
        wires = collision_wires(robot, args, chain, q, link_poses)
    with atomic_write(path, "wb") as stream:
        _picture.draw_robot(pyplot, stream, image_format, robot, link_poses, drawn_end, q, wires)
    return q


def run(args, out):
    robot = robot_of(args)
    if args.obstacles and not args.collision:
        raise UsageError("--obstacles needs --collision")
    write_picture(robot, args.end, args.base, args.q, args.output, args)
    if args.json:
        print_json(out, {"robot": robot.get_name(), "picture": str(args.output)})
    else:
        make_console(out).print(f"picture written to {args.output}")
