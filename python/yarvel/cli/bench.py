"""yarvel bench: the IK benchmark on the user's robot, SQP against robust."""

import time

import numpy as np

import yarvel
from yarvel.cli._errors import InputError
from yarvel.cli._output import (add_json_argument, library_warnings_muted, make_console,
                                print_json, print_titled, progress_bar, subcommand)  # fmt: skip
from yarvel.cli._robots import (add_chain_arguments, add_robot_argument, inside_limits,
                                make_robust_solver, open_chain, robot_of,
                                sampling_ranges)  # fmt: skip


def add_parser(subparsers):
    bench = subcommand(subparsers, "bench", "the IK benchmark on your robot: SQP vs robust",
                       ["yarvel bench arm7 --end tool", "yarvel bench my_arm.urdf --end tool0 -n 200 --json"])
    add_robot_argument(bench)
    add_chain_arguments(bench)
    bench.add_argument("-n", type=int, default=1000, help="number of targets (default: 1000)")
    bench.add_argument("--targets", choices=("uniform", "nearlimit"), default="uniform",
                       help="uniform: joint vectors drawn uniformly within the limits (default); "
                            "nearlimit: then 3 joints moved within 2 %% of their range from a "
                            "limit")  # fmt: skip
    bench.add_argument("--random-seed", type=int, default=0,
                       help="seed of the random joint vectors (default: 0)")
    bench.add_argument("--time-budget", type=float, metavar="MS",
                       help="robust solver's time budget per target in milliseconds")
    bench.add_argument("--mode", choices=("speed", "distance", "manipulability", "posture"),
                       help="the robust solver's solution mode (default: speed)")
    bench.add_argument("--free-axis", choices=("x", "y", "z"),
                       help="turn each target about this axis of the end link by a random angle "
                            "and add the robust solver with that axis free")  # fmt: skip
    add_json_argument(bench)
    bench.set_defaults(run=run, position_only=False)


NEAR_LIMIT_JOINTS = 3
NEAR_LIMIT_SHARE = 0.02  # of the joint's range


def bench_configurations(chain, count, seed, kind="uniform"):
    """`count` random joint vectors within the limits; for "nearlimit",
    NEAR_LIMIT_JOINTS of the joints with limits (chosen at random) lie within
    NEAR_LIMIT_SHARE of their range from the lower or the upper limit."""
    lower, upper = sampling_ranges(chain)
    rng = np.random.default_rng(seed)
    configurations = rng.uniform(lower, upper, size=(count, len(lower)))
    limited = np.flatnonzero(np.all(np.isfinite(chain.get_joint_limits()), axis=1))
    if kind == "nearlimit" and len(limited):
        for q in configurations:
            chosen = rng.choice(limited, min(NEAR_LIMIT_JOINTS, len(limited)), replace=False)
            inset = rng.uniform(0, NEAR_LIMIT_SHARE, len(chosen)) * (upper - lower)[chosen]
            q[chosen] = np.where(rng.random(len(chosen)) < 0.5, upper[chosen] - inset,
                                 lower[chosen] + inset)  # fmt: skip
    return configurations


def bench_targets(robot, chain, count, seed, kind="uniform", free_axis=None):
    """The end poses of bench_configurations; with `free_axis`, each pose turned
    about that axis of its own by a random angle."""
    fk = yarvel.ForwardKinematics(robot, chain.get_end_link(), chain.get_base_link())
    poses = [fk.compute(q) for q in bench_configurations(chain, count, seed, kind)]
    if free_axis is None:
        return poses
    axis = np.eye(3)["xyz".index(free_axis)]  # a single-axis roll, pitch or yaw turns about it
    angles = np.random.default_rng([seed, 1]).uniform(-np.pi, np.pi, size=count)
    return [pose * yarvel.Transform.from_position_rpy(np.zeros(3), angle * axis)
            for pose, angle in zip(poses, angles)]  # fmt: skip


def time_solver(solve, chain, targets, guess, progress, task):
    """Solves each target from `guess`; success = converged and inside the limits."""
    times, successes, outside = [], 0, 0
    for target in targets:
        start = time.perf_counter()
        converged, solution = solve(target, guess)
        times.append(time.perf_counter() - start)
        within = inside_limits(chain, solution)
        successes += converged and within
        outside += converged and not within
        progress.advance(task)
    times_ms = np.array(times) * 1e3
    return {
        "success_rate": successes / len(targets),
        "solved": int(successes),
        "converged_outside_limits": int(outside),
        "mean_ms": float(times_ms.mean()),
        "median_ms": float(np.median(times_ms)),
        "p95_ms": float(np.percentile(times_ms, 95)),
    }


def run_benchmark(robot, args, count, seed):
    chain = open_chain(robot, args.end, args.base)
    targets = bench_targets(robot, chain, count, seed, args.targets, args.free_axis)
    guess = np.mean(sampling_ranges(chain), axis=0)
    sqp = yarvel.SQPIKSolver(robot, args.end, args.base)
    robust = make_robust_solver(robot, args)
    if args.mode is not None:
        robust.solution_mode = args.mode

    def solve_sqp(target, q0):
        result = sqp.solve(target, q0)
        return result.status.converged, result.solution

    def solve_robust(target, q0):
        result = robust.solve(target, q0)
        return result.converged, result.solution

    solvers = [("SQPIKSolver (defaults)", "sqp", solve_sqp), ("RobustIKSolver", "robust", solve_robust)]
    if args.free_axis:
        free = make_robust_solver(robot, args)
        free.free_rotation_axis = args.free_axis

        def solve_free(target, q0):
            result = free.solve(target, q0)
            return result.converged, result.solution

        solvers.append((f"RobustIKSolver ({args.free_axis} free)", "robust_free_axis", solve_free))
    results = {}
    with library_warnings_muted(args), progress_bar(len(solvers) * count, "benchmark") as progress:
        for title, key, solve in solvers:
            task = progress.add_task(title, total=count)
            results[key] = {"title": title, **time_solver(solve, chain, targets, guess, progress, task)}
    return {"robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
            "dof": chain.get_num_joints(), "targets": count, "random_seed": seed,
            "protocol": args.targets, "free_axis": args.free_axis,
            "solvers": results}  # fmt: skip


def print_bench(console, data):
    from rich.table import Table

    table = Table()
    table.add_column("solver")
    for column in ("success", "mean ms", "median ms", "p95 ms", "outside limits"):
        table.add_column(column, justify="right")
    for result in data["solvers"].values():
        table.add_row(result["title"], f"{100 * result['success_rate']:.1f} %",
                      f"{result['mean_ms']:.3f}", f"{result['median_ms']:.3f}",
                      f"{result['p95_ms']:.3f}", str(result["converged_outside_limits"]))
    kind = "near-limit " if data["protocol"] == "nearlimit" else ""
    print_titled(console, f"IK on {data['targets']} random reachable {kind}targets of {data['robot']} "
                          f"({data['base']} -> {data['end']}, {data['dof']} DOF), "
                          "seed at the middle of the joint ranges"
                          + (f", turned at random about the end link's {data['free_axis']} axis"
                             if data["free_axis"] else ""), table)  # fmt: skip
    console.print("[dim]success: converged and inside the joint limits; times per target "
                  "around each call from Python[/]")


def run(args, out):
    if args.n < 1:
        raise InputError("-n must be at least 1")
    robot = robot_of(args)
    data = run_benchmark(robot, args, args.n, args.random_seed)
    if args.json:
        print_json(out, data)
    else:
        print_bench(make_console(out), data)
