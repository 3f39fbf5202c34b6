"""yarvel fk: the pose of a link at given joint values."""

import sys

import numpy as np

import yarvel
from yarvel.cli import _targets
from yarvel.cli._errors import InputError, UsageError
from yarvel.cli._output import (
    add_json_argument,
    check_output_path,
    end_streamed_csv,
    fmt,
    make_console,
    open_output,
    print_json,
    print_rows,
    rounded,
    subcommand,
)
from yarvel.cli._robots import (
    add_chain_arguments,
    add_q_argument,
    add_robot_argument,
    chain_title,
    joint_vector,
    open_chain,
    robot_of,
    walk_tree,
)


def add_parser(subparsers):
    fk = subcommand(
        subparsers,
        "fk",
        "pose of a link at given joint values",
        [
            "yarvel fk arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
            "yarvel fk arm6 --end tool0 --all-links --json",
            "yarvel fk arm7 --end tool --q 0 3 0 0 0 0 0 --check-limits",
            "yarvel fk arm7 --end tool --q-file q.csv -o poses.csv",
            "",
            "--q-file: a text or .npy file with a row of the chain's joint values per",
            "configuration ('-': standard input); the end link's pose of each row is",
            "written to --out as CSV (x y z qx qy qz qw: a targets file of 'yarvel ik';",
            "'-' or no --out: standard output) or .npz (poses (N, 4, 4), q, joint_names).",
        ],
    )
    add_robot_argument(fk)
    add_chain_arguments(fk)
    add_q_argument(fk)
    fk.add_argument(
        "--q-file",
        metavar="FILE",
        help="many configurations, a row each: their end poses at once (batch FK)",
    )
    fk.add_argument(
        "-o",
        "--out",
        metavar="FILE",
        help="with --q-file: write the poses here (.csv or .npz; default: standard output)",
    )
    fk.add_argument(
        "--all-links",
        action="store_true",
        help="also the pose of every link below the base, in tree order "
        "(each link after its parent, siblings in file order)",
    )
    fk.add_argument(
        "--check-limits",
        action="store_true",
        help="fail when q is outside the joint limits (without it: a warning)",
    )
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
    # fmt: off
    data = {"robot": robot.get_name(), "base": chain.get_base_link(), "end": end,
            "joint_names": list(chain.get_joint_names()),
            "q": rounded(q), **pose_record(fk.compute(q))}
    # fmt: on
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
    """For each entry of q outside its bounds (limits: n x 2), the text
    "joint = value not in [lower, upper]"."""
    return [
        f"{names[i]} = {q[i]:.6g} not in [{limits[i, 0]:.6g}, {limits[i, 1]:.6g}]"
        for i in range(len(q))
        if not limits[i, 0] - slack <= q[i] <= limits[i, 1] + slack
    ]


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
    names = list(chain.get_joint_names())
    report_limits(chain_title(chain), names, chain.get_joint_limits(), q, given, strict)


def number_row(values, digits=6):
    return "  ".join(f"{fmt(value, digits):>10}" for value in values)


def print_pose(console, title, record):
    console.print(f"[bold]{title}[/]")
    # fmt: off
    lines = [("position [m]", record["position"]),
             ("quaternion (x y z w)", record["quaternion_xyzw"]),
             ("roll pitch yaw [rad]", record["rpy"])]
    # fmt: on
    lines += [("matrix" if index == 0 else "", row) for index, row in enumerate(record["matrix"])]
    for label, values in lines:
        console.print(f"  {label:<22}{number_row(values)}", markup=False)


def end_poses(fk, q):
    """(N, 4, 4) end poses of the rows of `q`: the batch kernels where this build has
    them, else one compute() a row."""
    q = np.ascontiguousarray(q, dtype=float)
    if hasattr(fk, "compute_batch"):
        return fk.compute_batch(q)
    return np.array([fk.compute(row).as_matrix() for row in q]).reshape(len(q), 4, 4)


POSE_COLUMNS = list(_targets.POSE_HEADERS[0])  # x y z qx qy qz qw: a targets file of ik


def write_poses(path, poses, q, joint_names, out, extra_columns=False):
    """The poses as CSV (x y z qx qy qz qw, then the joint values with
    `extra_columns`) or as .npz with the joint values and their names."""
    if str(path).lower().endswith(".npz"):
        with open_output(path, "wb", out) as stream:
            np.savez(stream, poses=poses, q=q, joint_names=np.array(joint_names, dtype=str))
        return
    with open_output(path, "w", out) as stream:
        stream.write(",".join(POSE_COLUMNS + (joint_names if extra_columns else [])) + "\n")
        for pose, values in zip(poses, q, strict=True):
            position, quaternion = yarvel.Transform.from_matrix(pose).as_position_quaternion()
            row = [*position, *quaternion, *(values if extra_columns else ())]
            stream.write(",".join(repr(float(v)) for v in row) + "\n")
        end_streamed_csv(stream, path, len(poses))


def run_q_file(args, out, robot, chain):
    """fk --q-file: the end poses of a file of configurations."""
    if args.q is not None or args.all_links or args.json:
        raise UsageError("--q-file takes no --q, --all-links or --json")
    path = args.out or "-"
    if not (str(path) in ("-", "/dev/stdout") or str(path).lower().endswith((".csv", ".npz"))):
        raise UsageError(f"--out: the poses are written as .csv or .npz, not '{path}'")
    check_output_path(path)
    q = _targets.read_joint_rows(args.q_file, chain.get_num_joints(), what="configurations")
    names = list(chain.get_joint_names())
    limits = chain.get_joint_limits()
    outside = sum(1 for row in q if limit_violations(names, limits, row))
    if outside:
        message = f"{outside} of {len(q)} configurations are outside the joint limits"
        if args.check_limits:
            raise InputError(message)
        sys.stderr.write(f"yarvel: warning: {message}\n")
    poses = end_poses(yarvel.ForwardKinematics(robot, args.end, args.base), q)
    write_poses(path, poses, q, names, out)
    if args.out and str(args.out) not in ("-", "/dev/stdout"):
        out.write(f"{len(q)} poses of '{args.end}' written to {args.out}\n")


def run(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    if args.q_file is not None:
        run_q_file(args, out, robot, chain)
        return
    if args.out is not None:
        raise UsageError("--out is for --q-file")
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
        rows = [
            (name, *(fmt(v, 4) for v in record["position"] + record["rpy"]))
            for name, record in data["links"].items()
        ]
        print_rows(console, "every link below the base", columns, rows, right=columns[1:])
