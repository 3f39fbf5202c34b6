"""yarvel collisions: the allowed-collision matrix of a robot, as SRDF."""

import sys

import yarvel
from yarvel.cli._output import (
    STANDARD_OUTPUT_NAMES,
    add_json_argument,
    check_output_path,
    make_console,
    open_output,
    print_json,
    print_rows,
    subcommand,
)
from yarvel.cli._robots import add_robot_argument, robot_of
from yarvel.cli._scene import disabled_pairs, require_collision_component

REASONS = ("Adjacent", "Always", "Never")


def add_parser(subparsers):
    collisions = subcommand(
        subparsers,
        "collisions",
        "link pairs never worth checking (allowed-collision matrix, SRDF)",
        [
            "yarvel collisions panda.urdf --sample 10000 -o panda.srdf",
            "yarvel collisions robot.urdf --json",
            "",
            "Adjacent: joined by one joint (fixed joints collapsed); Never: no",
            "contact in any sampled in-limit configuration; Always: in contact in",
            "every one (a modelling problem, reported). The SRDF holds them as",
            "<disable_collisions link1= link2= reason=>; 'yarvel check --srdf'",
            "and CollisionChecker(robot, srdf=...) read it.",
        ],
    )
    add_robot_argument(collisions)
    collisions.add_argument(
        "--sample",
        type=int,
        default=10000,
        metavar="N",
        help="random in-limit configurations (default: 10000)",
    )
    collisions.add_argument(
        "--seed", type=int, default=0, metavar="N", help="seed of the sampling (default: 0)"
    )
    collisions.add_argument(
        "-o", "--out", metavar="FILE", help="write the SRDF here ('-': standard output)"
    )
    add_json_argument(collisions)
    collisions.set_defaults(run=run, srdf=None)


def run(args, out):
    require_collision_component()
    if args.out:
        check_output_path(args.out)
    robot = robot_of(args)
    pairs = disabled_pairs(robot, args)
    always = [p for p in pairs if p.reason == "Always"]
    for pair in always:
        sys.stderr.write(
            f"yarvel: warning: links '{pair.link1}' and '{pair.link2}' are in contact "
            f"in every sampled configuration (check their collision geometry)\n"
        )
    if args.out:
        with open_output(args.out, out=out) as stream:
            stream.write(yarvel.srdf_text(robot.get_name(), pairs))
    if args.json:
        print_json(
            out,
            {
                "robot": robot.get_name(),
                "samples": args.sample,
                "seed": args.seed,
                "disabled": [
                    {"link1": p.link1, "link2": p.link2, "reason": p.reason} for p in pairs
                ],
            },
        )
        return
    if args.out in STANDARD_OUTPUT_NAMES:
        return
    console = make_console(out)
    counts = {reason: sum(p.reason == reason for p in pairs) for reason in REASONS}
    console.print(
        f"{robot.get_name()}: {len(pairs)} pairs disabled "
        f"({', '.join(f'{n} {reason}' for reason, n in counts.items())}; "
        f"{args.sample} samples, seed {args.seed})"
    )
    print_rows(
        console,
        "disabled pairs",
        ("link1", "link2", "reason"),
        [(p.link1, p.link2, p.reason) for p in pairs],
    )
