"""yarvel fk: the pose of a link at given joint values."""

import sys

import yarvel
from yarvel.cli._errors import InputError
from yarvel.cli._output import (add_json_argument, fmt, make_console, print_json, print_rows,
                                rounded, subcommand)  # fmt: skip
from yarvel.cli._robots import (add_chain_arguments, add_q_argument, add_robot_argument,
                                chain_title, joint_vector, open_chain, robot_of,
                                walk_tree)  # fmt: skip


def add_parser(subparsers):
    fk = subcommand(subparsers, "fk", "pose of a link at given joint values",
                    ["yarvel fk arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
                     "yarvel fk arm6 --end tool0 --all-links --json",
                     "yarvel fk arm7 --end tool --q 0 3 0 0 0 0 0 --check-limits"])  # fmt: skip
    add_robot_argument(fk)
    add_chain_arguments(fk)
    add_q_argument(fk)
    fk.add_argument("--all-links", action="store_true",
                    help="also the pose of every link below the base, in tree order "
                         "(each link after its parent, siblings in file order)")
    fk.add_argument("--check-limits", action="store_true",
                    help="fail when q is outside the joint limits (without it: a warning)")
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
        data["links"] = {name: pose_record(poses[name]) for name in tree_order(robot, chain, poses)}
    return data


def tree_order(robot, chain, poses):
    """The links of `poses` (every link below the chain's base) as the tree lists them:
    the base, then depth first, each link after its parent, siblings in file order."""
    base = chain.get_base_link()
    order = [base] + [joint.get_child_link() for _, joint, _ in walk_tree(robot, base)]
    return [name for name in order if name in poses]


def limit_violations(names, limits, q, slack=1e-9):
    """"joint = value not in [lower, upper]" for each entry of q outside its bounds (limits: n x 2)."""
    return [f"{names[i]} = {q[i]:.6g} not in [{limits[i, 0]:.6g}, {limits[i, 1]:.6g}]"
            for i in range(len(q))
            if not limits[i, 0] - slack <= q[i] <= limits[i, 1] + slack]  # fmt: skip


def report_limits(title, names, limits, q, given, strict):
    """Warns on standard error, or with `strict` fails, when q is outside the limits of the
    joints `names` (of `title`)."""
    outside = limit_violations(names, limits, q)
    if not outside:
        return
    what = "--q" if given else "q = 0 (no --q given)"
    message = f"{what} is outside the joint limits of {title}: {'; '.join(outside)}"
    if strict:
        raise InputError(message)
    sys.stderr.write(f"yarvel: warning: {message}\n")


def check_limits(chain, q, given, strict):
    """report_limits for the chain's joint vector."""
    names = [joint.get_name() for joint in chain.get_joints()]
    report_limits(chain_title(chain), names, chain.get_joint_limits(), q, given, strict)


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
    check_limits(chain, q, args.q is not None, args.check_limits)
    data = fk_data(robot, chain, args.end, args.base, q, args.all_links)
    if args.json:
        print_json(out, data)
        return
    console = make_console(out)
    print_pose(console, f"pose of '{args.end}' in '{data['base']}'", data)
    if args.all_links:
        columns = ("link", "x", "y", "z", "roll", "pitch", "yaw")
        rows = [(name, *(fmt(v, 4) for v in record["position"] + record["rpy"]))
                for name, record in data["links"].items()]  # fmt: skip
        print_rows(console, "every link below the base", columns, rows, right=columns[1:])
