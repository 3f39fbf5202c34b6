"""yarvel demo: a tour on the bundled 7-joint arm."""

import argparse
import os
import tempfile

import numpy as np

from yarvel.cli._output import make_console, subcommand
from yarvel.cli._robots import BUNDLED_ROBOTS_DIR, load_robot, open_chain
from yarvel.cli.bench import print_bench, run_benchmark
from yarvel.cli.fk import fk_data, print_pose
from yarvel.cli.info import info_data, print_info
from yarvel.cli.show import write_picture

DEMO_ROBOT = ("arm7", "tool")


def add_parser(subparsers):
    demo = subcommand(subparsers, "demo", "a tour on the bundled 7-joint arm",
                      ["yarvel demo", "yarvel demo -o arm7.png"])
    demo.add_argument("-n", type=int, default=1000, help="benchmark targets (default: 1000)")
    demo.add_argument("-o", "--output", metavar="FILE",
                      help="picture file (default: yarvel-demo-arm7.png in the temporary directory)")
    demo.set_defaults(run=run)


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
    bench_args = argparse.Namespace(end=end, base="", time_budget=None, position_only=False,
                                    log_level=args.log_level)  # fmt: skip
    print_bench(console, run_benchmark(robot, bench_args, args.n, 0))

    picture = args.output or os.path.join(tempfile.gettempdir(), f"yarvel-demo-{name}.png")
    console.rule(f"yarvel show {name} --end {end} -o {picture}")
    write_picture(robot, end, "", q, picture)
    console.print(f"picture written to {picture}")
