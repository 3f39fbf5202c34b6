"""yarvel demo: a tour on the bundled 7-joint arm."""

import argparse
import os
import tempfile

import numpy as np

from yarvel.cli import bench
from yarvel.cli._output import make_console, subcommand
from yarvel.cli._robots import BUNDLED_ROBOTS_DIR, load_robot, open_chain
from yarvel.cli.bench import print_bench, run_benchmark
from yarvel.cli.fk import fk_data, print_pose
from yarvel.cli.info import info_data, print_info
from yarvel.cli.show import write_picture

DEMO_ROBOT = ("arm7", "tool")


def add_parser(subparsers):
    demo = subcommand(
        subparsers,
        "demo",
        "a tour on the bundled 7-joint arm",
        ["yarvel demo", "yarvel demo -o arm7.png"],
    )
    demo.add_argument("-n", type=int, default=1000, help="benchmark targets (default: 1000)")
    demo.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="picture file (default: yarvel-demo-arm7.png in the temporary directory)",
    )
    demo.set_defaults(run=run)


def bench_arguments(argv, log_level):
    """The arguments `yarvel bench ARGV` would run with: bench's own defaults, so that
    the tour benchmarks exactly what that command does whatever options it grows."""
    parser = argparse.ArgumentParser(prog="yarvel")
    bench.add_parser(parser.add_subparsers())
    arguments = parser.parse_args(["bench", *argv])
    arguments.log_level = log_level
    return arguments


def run(args, out):
    name, end = DEMO_ROBOT
    path = BUNDLED_ROBOTS_DIR / f"{name}.urdf"
    robot = load_robot(str(path))
    console = make_console(out)
    console.rule(f"yarvel info {name}")
    print_info(console, robot, info_data(robot), short=True)

    q = np.array([0.0, 0.3, 0.0, 1.2, 0.0, 1.5, 0.0])
    console.rule(f"yarvel fk {name} --end {end} --q {' '.join(f'{v:g}' for v in q)}")
    chain = open_chain(robot, end, "")
    print_pose(console, f"pose of '{end}'", fk_data(robot, chain, end, "", q, False))

    console.rule(f"yarvel bench {name} --end {end} -n {args.n}")
    bench_args = bench_arguments([name, "--end", end, "-n", str(args.n)], args.log_level)
    print_bench(console, run_benchmark(robot, bench_args, args.n, bench_args.random_seed))

    picture = args.output or os.path.join(tempfile.gettempdir(), f"yarvel-demo-{name}.png")
    console.rule(f"yarvel show {name} --end {end} -o {picture}")
    write_picture(robot, end, "", q, picture)
    console.print(f"picture written to {picture}")
