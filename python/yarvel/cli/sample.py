"""yarvel sample: random reachable targets, with the joint values that reach them."""

import numpy as np

import yarvel
from yarvel.cli import _scene
from yarvel.cli._errors import InputError
from yarvel.cli._output import (
    add_json_argument,
    check_output_path,
    is_standard_output,
    print_json,
    subcommand,
)
from yarvel.cli._robots import (
    add_chain_arguments,
    add_robot_argument,
    open_chain,
    robot_of,
    sampling_ranges,
)
from yarvel.cli.fk import end_poses, write_poses

# Draws per wanted target before --collision-free gives up: a robot in collision
# almost everywhere has no useful sample.
COLLISION_DRAWS_PER_TARGET = 100


def add_parser(subparsers):
    sample = subcommand(
        subparsers,
        "sample",
        "random reachable targets, with the joint values "
        "that reach them: inputs for ik, bench scripts and tests",
        [
            "yarvel sample arm7 --end tool -n 1000 -o targets.csv",
            "yarvel sample arm7 --end tool -n 100 --collision-free --seed 3 -o t.npz",
            "yarvel sample arm7 --end tool -n 5 -o - | yarvel ik arm7 --end tool --targets -",
            "",
            "Joint values are drawn uniformly within the joint limits (+/-pi for a joint",
            "without limits); the end link's pose at each is a target. CSV (or '-',",
            "standard output): columns x y z qx qy qz qw (the target, as ik's --targets",
            "reads it; the columns after the pose are skipped there) then one per joint.",
            ".npz: poses (N, 4, 4), q (N, DOF) and joint_names.",
        ],
    )
    add_robot_argument(sample)
    add_chain_arguments(sample)
    sample.add_argument(
        "-n", type=int, default=100, metavar="N", help="number of targets (default: 100)"
    )
    sample.add_argument(
        "--seed",
        type=int,
        default=0,
        metavar="S",
        dest="random_seed",
        help="seed of the joint values (default: 0): the same seed, the same file",
    )
    sample.add_argument(
        "--collision-free",
        action="store_true",
        help="keep only configurations free of self-collision (needs the collision component)",
    )
    _scene.add_collision_arguments(sample, obstacles=False, seed_flag="--sample-seed")
    sample.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="FILE",
        help="the targets: .csv, .npz, or '-' for CSV on standard output",
    )
    add_json_argument(sample)
    sample.set_defaults(run=run)


def draw_configurations(chain, count, rng, keep=None):
    """`count` joint vectors drawn within the chain's ranges; with `keep`, only those
    it accepts (drawn in blocks until enough are kept)."""
    lower, upper = sampling_ranges(chain)
    if keep is None:
        return rng.uniform(lower, upper, size=(count, len(lower)))
    kept, draws = [], 0
    while len(kept) < count:
        if draws >= COLLISION_DRAWS_PER_TARGET * count:
            raise InputError(
                f"only {len(kept)} of {draws} configurations were free of "
                f"collisions; cannot draw {count}"
            )
        block = rng.uniform(lower, upper, size=(max(count, 64), len(lower)))
        draws += len(block)
        kept.extend(q for q in block if keep(q))
    return np.array(kept[:count])


def run(args, out):
    if args.n < 1:
        raise InputError("-n must be at least 1")
    if args.random_seed < 0:
        raise InputError("--seed must not be negative")
    lower_name = str(args.out).lower()
    if not (is_standard_output(args.out) or lower_name.endswith((".csv", ".npz", ".txt"))):
        raise InputError(f"-o: the targets are written as .csv or .npz, not '{args.out}'")
    if args.json and is_standard_output(args.out):
        raise InputError("--json prints to standard output; give -o a file")
    check_output_path(args.out)
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    keep = None
    if args.collision_free:
        query = _scene.collision_checker(robot, args).for_chain(chain.get_base_link(), args.end)
        keep = lambda q: not query.is_colliding(q)  # noqa: E731
    q = draw_configurations(chain, args.n, np.random.default_rng(args.random_seed), keep)
    targets = end_poses(yarvel.ForwardKinematics(robot, args.end, args.base), q)
    joint_names = list(chain.get_joint_names())
    write_poses(args.out, targets, q, joint_names, out, extra_columns=True)
    # fmt: off
    data = {"robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
            "joint_names": joint_names, "targets": args.n, "random_seed": args.random_seed,
            "collision_free": args.collision_free, "out": str(args.out)}
    # fmt: on
    if args.json:
        print_json(out, data)
    elif not is_standard_output(args.out):
        out.write(f"{args.n} targets of {data['base']} -> {args.end} written to {args.out}\n")
