"""yarvel show: a picture of the robot, three views and 3-D."""

import pathlib

import yarvel
from yarvel.cli._errors import InputError, UsageError
from yarvel.cli._output import (add_json_argument, atomic_output, make_console, print_json,
                                subcommand)  # fmt: skip
from yarvel.cli._robots import (add_chain_arguments, add_q_argument, add_robot_argument,
                                joint_vector, open_chain, robot_of)  # fmt: skip


def add_parser(subparsers):
    show = subcommand(subparsers, "show", "a picture of the robot: three views and 3-D",
                      ["yarvel show arm7 -o arm7.png", "yarvel show arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0 -o bent.png"])
    add_robot_argument(show)
    add_chain_arguments(show, end_required=False)
    add_q_argument(show)
    show.add_argument("-o", "--output", required=True, metavar="FILE",
                      help="picture file (PNG; the suffix picks the format)")
    add_json_argument(show)
    show.set_defaults(run=run)


def write_picture(robot, end, base, q_values, path):
    """Draws the robot at q into `path`; without an end link, every joint at zero."""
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
    with atomic_output(path, "wb") as stream:
        _picture.draw_robot(pyplot, stream, image_format, robot, link_poses, drawn_end, q)
    return q


def run(args, out):
    robot = robot_of(args)
    write_picture(robot, args.end, args.base, args.q, args.output)
    if args.json:
        print_json(out, {"robot": robot.get_name(), "picture": str(args.output)})
    else:
        make_console(out).print(f"picture written to {args.output}")
