"""yarvel check: collisions of a robot at given joint values, with itself and
with the obstacles of a scene file."""

import numpy as np

import yarvel
from yarvel.cli._errors import InputError
from yarvel.cli._output import (
    add_json_argument,
    fmt,
    make_console,
    print_json,
    print_rows,
    rounded,
    subcommand,
)
from yarvel.cli._robots import add_robot_argument, robot_of
from yarvel.cli._scene import add_collision_arguments, collision_checker
from yarvel.cli.fk import report_limits


def add_parser(subparsers):
    check = subcommand(
        subparsers,
        "check",
        "collisions at given joint values",
        [
            "yarvel check panda.urdf --q 0 -0.8 0 -2.4 0 1.6 0.8 0.02",
            "yarvel check panda.urdf --q ... --obstacles scene.json --srdf panda.srdf",
            "yarvel check robot.urdf --q ... --margin 0.02 --json",
            "",
            "--q holds one value per independent joint of the whole robot, in file",
            "order ('yarvel check ROBOT' without --q lists them and checks the rest",
            "configuration: each joint's zero clamped into its limits, or --q-rest).",
            "A check with no pair to check (every pair disabled, no obstacle) is an",
            "error (exit status 1): it could not find a collision.",
            'scene.json: {"obstacles": [{"name": "table", "type": "box",',
            '"size": [1.2, 1.2, 0.04], "xyz": [0.4, 0, -0.05], "rpy": [0, 0, 0]},',  # noqa: E501 - a line of the help as printed
            "...]}; types box (size), sphere (radius), cylinder (radius, length), mesh",
            "(filename relative to the scene file, scale); poses in the root frame.",
        ],
    )
    add_robot_argument(check)
    check.add_argument(
        "--q",
        nargs="+",
        type=float,
        metavar="V",
        help="joint values of the whole robot (rad or m; default: the rest configuration)",
    )
    check.add_argument(
        "--margin",
        type=float,
        default=0.0,
        metavar="M",
        help="a pair closer than this (m) counts as colliding (default: 0)",
    )
    add_collision_arguments(check)
    add_json_argument(check)
    check.set_defaults(run=run)


def joint_values(values, names, rest):
    if values is None:
        return rest
    if len(values) != len(names):
        raise InputError(
            f"--q has {len(values)} value{'s' if len(values) != 1 else ''}; the robot "
            f"has {len(names)} joints ({' '.join(names)})"
        )
    q = np.array(values, dtype=float)
    if not np.all(np.isfinite(q)):
        raise InputError("--q: joint values must be finite")
    return q


def pair_record(proximity):
    # fmt: off
    return {"link_a": proximity.link_a, "link_b": proximity.link_b,
            "obstacle": proximity.b_is_obstacle, "distance": round(proximity.distance, 9),
            "point_a": rounded(proximity.point_a), "point_b": rounded(proximity.point_b)}
    # fmt: on


def joint_limits(robot, names):
    """n x 2 bounds of the named joints: their limits where they have them, else unbounded."""
    bounded = (yarvel.JointType.Revolute, yarvel.JointType.Prismatic)
    limits = np.tile([-np.inf, np.inf], (len(names), 1))
    for row, name in enumerate(names):
        joint = robot.get_joint(name)
        if joint.get_type() in bounded and joint.get_limits() is not None:
            limits[row] = joint.get_limits().lower, joint.get_limits().upper
    return limits


def run(args, out):
    if not args.margin >= 0:
        raise InputError(f"--margin must be 0 or more, not {args.margin}")
    robot = robot_of(args)
    checker = collision_checker(robot, args)
    names = checker.joint_names
    q = joint_values(args.q, names, checker.rest_configuration)
    report_limits(
        f"robot '{robot.get_name()}'",
        names,
        joint_limits(robot, names),
        q,
        args.q is not None,
        strict=False,
    )
    distances = checker.distances(q)
    if not distances:
        # "collision-free" would claim what nothing was checked for.
        raise InputError(
            f"{args.robot}: no pair to check: every pair of links with collision "
            f"geometry is adjacent or disabled ({'--srdf' if args.srdf else 'sampled'}),"
            f" and there is no obstacle"
        )
    colliding = [p for p in distances if p.distance < args.margin or p.distance <= 0]
    # fmt: off
    data = {"robot": robot.get_name(), "joint_names": names, "q": rounded(q),
            "margin": args.margin, "colliding": bool(colliding),
            "colliding_pairs": [pair_record(p) for p in colliding],
            "nearest": pair_record(distances[0]),
            "distances": [pair_record(p) for p in distances],
            "obstacles": checker.obstacles}
    # fmt: on
    if args.json:
        print_json(out, data)
        return
    console = make_console(out)
    verdict = "[bold red]colliding[/]" if colliding else "[bold green]collision-free[/]"
    console.print(
        f"{robot.get_name()}: {verdict} ({len(distances)} pairs checked, "
        f"{len(checker.obstacles)} obstacles, margin {args.margin:g} m)"
    )
    console.print(
        "q: " + " ".join(f"{name}={value:.6g}" for name, value in zip(names, q, strict=True)),
        markup=False,
    )
    columns = ("link", "with", "distance [m]", "point on link", "point on other")
    rows = [
        (
            p.link_a,
            p.link_b + (" (obstacle)" if p.b_is_obstacle else ""),
            fmt(p.distance, 4),
            " ".join(fmt(v, 4) for v in p.point_a),
            " ".join(fmt(v, 4) for v in p.point_b),
        )
        for p in (colliding or distances[:5])
    ]
    title = "colliding pairs" if colliding else "nearest pairs"
    print_rows(console, title, columns, rows, right=columns[2:3])
