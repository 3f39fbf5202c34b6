"""yarvel fk: the pose of a link at given joint values."""

import yarvel
from yarvel.cli._output import (add_json_argument, fmt, make_console, print_json, print_titled,
                                rounded, subcommand)  # fmt: skip
from yarvel.cli._robots import (add_chain_arguments, add_q_argument, add_robot_argument,
                                joint_vector, open_chain, robot_of)  # fmt: skip


def add_parser(subparsers):
    fk = subcommand(subparsers, "fk", "pose of a link at given joint values",
                    ["yarvel fk arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
                     "yarvel fk arm6 --end tool0 --all-links --json"])  # fmt: skip
    add_robot_argument(fk)
    add_chain_arguments(fk)
    add_q_argument(fk)
    fk.add_argument("--all-links", action="store_true", help="also the pose of every link")
    add_json_argument(fk)
    fk.set_defaults(run=run)


def pose_record(pose):
    position, quaternion = pose.as_position_quaternion()
    _, rpy = pose.as_position_rpy()
    return {
        "position": rounded(position),
        "quaternion_xyzw": rounded(quaternion),
        "rpy": rounded(rpy),
        "matrix": rounded(pose.as_matrix()),
    }


def fk_data(robot, chain, end, base, q, all_links):
    fk = yarvel.ForwardKinematics(robot, end, base)
    data = {"robot": robot.get_name(), "base": chain.get_base_link(), "end": end,
            "joint_names": [joint.get_name() for joint in chain.get_joints()],
            "q": rounded(q), **pose_record(fk.compute(q))}  # fmt: skip
    if all_links:
        poses = fk.compute_all_link_transforms(q)
        data["links"] = {name: pose_record(pose) for name, pose in sorted(poses.items())}
    return data


def number_row(values, digits=6):
    return "  ".join(f"{fmt(value, digits):>10}" for value in values)


def print_pose(console, title, record):
    console.print(f"[bold]{title}[/]")
    lines = [("position [m]", record["position"]),
             ("quaternion (x y z w)", record["quaternion_xyzw"]),
             ("roll pitch yaw [rad]", record["rpy"])]  # fmt: skip
    lines += [("matrix" if index == 0 else "", row) for index, row in enumerate(record["matrix"])]
    for label, values in lines:
        console.print(f"  {label:<22}{number_row(values)}", markup=False)


def run(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    q = joint_vector(args.q, chain)
    data = fk_data(robot, chain, args.end, args.base, q, args.all_links)
    if args.json:
        print_json(out, data)
        return
    console = make_console(out)
    print_pose(console, f"pose of '{args.end}' in '{data['base']}'", data)
    if args.all_links:
        from rich.table import Table

        table = Table()
        for column in ("link", "x", "y", "z", "roll", "pitch", "yaw"):
            table.add_column(column, justify="left" if column == "link" else "right")
        for name, record in data["links"].items():
            table.add_row(name, *(fmt(v, 4) for v in record["position"] + record["rpy"]))
        print_titled(console, "every link below the base", table)
