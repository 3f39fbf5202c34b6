"""yarvel bench: the IK benchmark on the user's robot, SQP against robust."""

import functools
import time

import numpy as np

import yarvel
from yarvel import _ray_jobs
from yarvel.cli import _ray
from yarvel.cli._errors import InputError, UsageError
from yarvel.cli._output import (
    add_json_argument,
    library_warnings_muted,
    make_console,
    print_json,
    print_titled,
    progress_bar,
    subcommand,
)
from yarvel.cli._robots import (
    add_chain_arguments,
    add_path_tracks_argument,
    add_robot_argument,
    inside_limits,
    make_robust_solver,
    open_chain,
    robot_of,
    sampling_ranges,
)


def add_parser(subparsers):
    bench = subcommand(
        subparsers,
        "bench",
        "the IK benchmark on your robot: SQP vs robust",
        ["yarvel bench arm7 --end tool", "yarvel bench my_arm.urdf --end tool0 -n 200 --json"],
    )
    add_robot_argument(bench)
    add_chain_arguments(bench)
    bench.add_argument(
        "-n",
        type=int,
        default=None,
        help="number of targets (default: 1000), or of paths with --path (default: "
        f"{DEFAULT_PATHS})",
    )
    bench.add_argument(
        "--targets",
        choices=("uniform", "nearlimit"),
        default="uniform",
        help="uniform: joint vectors drawn uniformly within the limits (default); "
        "nearlimit: then 3 joints moved within 2 %% of their range from a "
        "limit",
    )
    bench.add_argument(
        "--random-seed", type=int, default=0, help="seed of the random joint vectors (default: 0)"
    )
    bench.add_argument(
        "--time-budget",
        type=float,
        metavar="MS",
        help="robust solver's time budget per target in milliseconds",
    )
    bench.add_argument(
        "--mode",
        choices=("speed", "distance", "manipulability", "posture"),
        help="the robust solver's solution mode (default: speed)",
    )
    bench.add_argument(
        "--free-axis",
        choices=("x", "y", "z"),
        help="turn each target about this axis of the end link by a random angle "
        "and add the robust solver with that axis free",
    )
    bench.add_argument(
        "--path",
        action="store_true",
        help=f"the path protocol: random smooth joint paths of {PATH_POINTS} points "
        f"inside the limits (no joint step over {PATH_STEP} rad), their end "
        "poses solved with solve_path from the path's first configuration",
    )
    add_path_tracks_argument(bench)
    _ray.add_ray_argument(bench)
    bench.add_argument(
        "--batch",
        action="store_true",
        help="throughput instead: forward kinematics and Jacobians of -n random "
        f"configurations (default: {BATCH_CONFIGURATIONS}) one call each vs "
        "compute_batch, and solve_batch on 1 to all threads",
    )
    add_json_argument(bench)
    bench.set_defaults(run=run, position_only=False)


DEFAULT_TARGETS = 1000
DEFAULT_PATHS = 20
PATH_POINTS = 100
PATH_STEP = 0.05  # rad (or m): the largest joint step of a generated path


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
            q[chosen] = np.where(
                rng.random(len(chosen)) < 0.5, upper[chosen] - inset, lower[chosen] + inset
            )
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
    return [
        pose * yarvel.Transform.from_position_rpy(np.zeros(3), angle * axis)
        for pose, angle in zip(poses, angles, strict=True)
    ]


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

    solvers = [
        ("SQPIKSolver (defaults)", "sqp", solve_sqp),
        ("RobustIKSolver", "robust", solve_robust),
    ]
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
            results[key] = {
                "title": title,
                **time_solver(solve, chain, targets, guess, progress, task),
            }
    # fmt: off
    return {"robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
            "dof": chain.get_num_joints(), "targets": count, "random_seed": seed,
            "protocol": args.targets, "free_axis": args.free_axis,
            "solvers": results}
    # fmt: on


def print_bench(console, data):
    from rich.table import Table

    table = Table()
    table.add_column("solver")
    for column in ("success", "mean ms", "median ms", "p95 ms", "outside limits"):
        table.add_column(column, justify="right")
    for result in data["solvers"].values():
        table.add_row(
            result["title"],
            f"{100 * result['success_rate']:.1f} %",
            f"{result['mean_ms']:.3f}",
            f"{result['median_ms']:.3f}",
            f"{result['p95_ms']:.3f}",
            str(result["converged_outside_limits"]),
        )
    kind = "near-limit " if data["protocol"] == "nearlimit" else ""
    print_titled(
        console,
        f"IK on {data['targets']} random reachable {kind}targets of {data['robot']} "
        f"({data['base']} -> {data['end']}, {data['dof']} DOF), "
        "seed at the middle of the joint ranges"
        + (
            f", turned at random about the end link's {data['free_axis']} axis"
            if data["free_axis"]
            else ""
        ),
        table,
    )
    console.print(
        "[dim]success: converged and inside the joint limits; times per target "
        "around each call from Python[/]"
    )


# --- the path protocol ----------------------------------------------------------


def smooth_joint_path(lower, upper, rng, points=PATH_POINTS, step=PATH_STEP):
    """A random walk inside [lower, upper] whose joints change speed gradually and
    never move more than `step` between two points: a path a robot could follow."""
    q = lower + (upper - lower) * rng.uniform(0.1, 0.9, len(lower))
    velocity = np.zeros(len(lower))
    path = [q.copy()]
    for _ in range(points - 1):
        velocity = np.clip(0.8 * velocity + 0.2 * rng.uniform(-step, step, len(lower)), -step, step)
        q = q + velocity
        velocity[(q < lower) | (q > upper)] *= -1.0  # bounce off the limits
        q = np.clip(q, lower, upper)
        path.append(q.copy())
    return np.array(path)


def run_path_benchmark(robot, args, count, seed):
    """Solves `count` generated paths; the jumps of the solutions are compared with
    the largest joint step of the path that generated the poses."""
    chain = open_chain(robot, args.end, args.base)
    lower, upper = sampling_ranges(chain)
    fk = yarvel.ForwardKinematics(robot, chain.get_end_link(), chain.get_base_link())
    robust = make_robust_solver(robot, args)
    rng = np.random.default_rng(seed)
    solved = points = discontinuities = over_twice = 0
    worst_ratio, elapsed = 0.0, 0.0
    with library_warnings_muted(args), progress_bar(count, "paths") as progress:
        task = progress.add_task("paths", total=count)
        for _ in range(count):
            joints = smooth_joint_path(lower, upper, rng)
            poses = np.array([fk.compute(q).as_matrix() for q in joints])
            began = time.perf_counter()
            result = robust.solve_path(poses, joints[0])
            elapsed += time.perf_counter() - began
            largest_step = float(np.max(np.abs(np.diff(joints, axis=0))))
            ratio = float(result.max_joint_jump) / largest_step
            worst_ratio = max(worst_ratio, ratio)
            over_twice += ratio > 2.0
            solved += int(np.sum(result.converged))
            points += len(poses)
            discontinuities += len(result.discontinuities)
            progress.advance(task)
    # fmt: off
    return {"robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
            "dof": chain.get_num_joints(), "paths": count, "points_per_path": PATH_POINTS,
            "largest_generating_step": PATH_STEP, "random_seed": seed,
            "success_rate": solved / points, "discontinuities": discontinuities,
            "worst_jump_ratio": worst_ratio, "paths_over_twice": over_twice,
            "time_per_point_ms": elapsed / points * 1e3}
    # fmt: on


def print_path_bench(console, data):
    console.print(
        f"[bold]solve_path on {data['paths']} smooth paths of {data['robot']} "
        f"({data['base']} -> {data['end']}, {data['dof']} DOF)[/]"
    )
    console.print(
        f"[dim]{data['points_per_path']} points each, joint steps up to "
        f"{data['largest_generating_step']} rad, from the path's first configuration[/]"
    )
    # fmt: off
    rows = [("points solved", f"{100 * data['success_rate']:.2f} %"),
            ("discontinuities reported", str(data["discontinuities"])),
            ("worst jump / the path's largest step", f"{data['worst_jump_ratio']:.2f}"),
            ("paths with a jump over twice their step", str(data["paths_over_twice"])),
            ("time per point", f"{data['time_per_point_ms']:.3f} ms")]
    # fmt: on
    for label, value in rows:
        console.print(f"  {label:<42}{value:>12}", markup=False)


# --- the batch throughput report ---------------------------------------------

BATCH_CONFIGURATIONS = 100_000
SINGLE_CALLS = 20_000  # single calls timed (the rate does not need all of them)
BATCH_IK_TARGETS = 200  # per thread count
BATCH_REPEATS = 3  # the best of these is reported


def best_seconds(work, repeats=BATCH_REPEATS):
    best = float("inf")
    for _ in range(repeats):
        began = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - began)
    return best


def kinematics_rates(compute, compute_batch, configurations):
    """Configurations per second: one call each (from Python, as a loop does),
    then compute_batch on one thread and on all cores."""
    few = configurations[:SINGLE_CALLS]

    def single_calls():
        for q in few:
            compute(q)

    rates = {"single": len(few) / best_seconds(single_calls)}
    for key, threads in (("batch_1_thread", 1), ("batch_all_threads", 0)):
        seconds = best_seconds(functools.partial(compute_batch, configurations, threads=threads))
        rates[key] = len(configurations) / seconds
    return rates


def run_batch_benchmark(robot, args, count, seed):
    import os

    chain = open_chain(robot, args.end, args.base)
    configurations = bench_configurations(chain, count, seed)
    fk = yarvel.ForwardKinematics(robot, args.end, args.base)
    jacobians = yarvel.JacobianCalculator(robot, args.end, args.base)
    analytic = yarvel.JacobianType.Analytic
    rates = {
        "forward_kinematics": kinematics_rates(fk.compute, fk.compute_batch, configurations),
        "jacobian": kinematics_rates(
            lambda q: jacobians.compute(q, analytic),
            lambda q, threads: jacobians.compute_batch(q, analytic, threads),
            configurations,
        ),
    }
    targets = fk.compute_batch(configurations[:BATCH_IK_TARGETS])
    solver = make_robust_solver(robot, args)
    cores = os.cpu_count() or 1
    ik = []
    with library_warnings_muted(args):
        for threads in range(1, cores + 1):
            solver.num_threads = threads
            seconds = best_seconds(lambda: solver.solve_batch(targets), repeats=1)
            ik.append({"threads": threads, "targets_per_second": len(targets) / seconds})
    from _yarvel import _batch_instruction_set

    # fmt: off
    return {"robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
            "dof": chain.get_num_joints(), "configurations": count, "random_seed": seed,
            "instruction_set": _batch_instruction_set, "cores": cores,
            "kinematics": rates, "ik_targets": len(targets), "ik": ik}
    # fmt: on


def print_batch_bench(console, data):
    from rich.table import Table

    table = Table()
    table.add_column("per second")
    for column in (
        "one call each",
        "batch, 1 thread",
        f"batch, {data['cores']} threads",
        "batch 1 thread / one call",
    ):
        table.add_column(column, justify="right")
    for title, key in (("forward kinematics", "forward_kinematics"), ("Jacobian", "jacobian")):
        rates = data["kinematics"][key]
        table.add_row(
            title,
            f"{rates['single']:,.0f}",
            f"{rates['batch_1_thread']:,.0f}",
            f"{rates['batch_all_threads']:,.0f}",
            f"{rates['batch_1_thread'] / rates['single']:.1f}x",
        )
    print_titled(
        console,
        f"Kinematics of {data['configurations']:,} random configurations of "
        f"{data['robot']} ({data['base']} -> {data['end']}, {data['dof']} DOF), "
        f"SIMD: {data['instruction_set']}",
        table,
    )
    ik = Table()
    ik.add_column("threads", justify="right")
    ik.add_column("IK targets per second", justify="right")
    ik.add_column("vs 1 thread", justify="right")
    for row in data["ik"]:
        ik.add_row(
            str(row["threads"]),
            f"{row['targets_per_second']:,.0f}",
            f"{row['targets_per_second'] / data['ik'][0]['targets_per_second']:.2f}x",
        )
    print_titled(
        console, f"RobustIKSolver.solve_batch of {data['ik_targets']} reachable targets", ik
    )
    console.print(
        "[dim]one call each: a Python loop of compute(); the machine's other load "
        "counts in every figure[/]"
    )


BENCH_CHUNK = 100  # targets of a benchmark task


def ray_benchmark(robot, args, count):
    """`yarvel bench --ray`: the robust solver on the benchmark's targets, chunk by
    chunk on the cluster; per-target times are the solver's own (the thread's CPU
    time on the worker), the rate the wall-clock one of the whole run."""
    if args.path or args.free_axis or getattr(args, "batch", False):
        raise UsageError(
            "--ray runs the IK benchmark of targets (not --path, --free-axis or --batch)"
        )
    chain = open_chain(robot, args.end, args.base)
    poses = bench_targets(robot, chain, count, args.random_seed, args.targets)
    targets = np.array([pose.as_matrix() for pose in poses])
    solver = make_robust_solver(robot, args)
    if args.mode is not None:
        solver.solution_mode = args.mode
    solved = {
        "converged": np.zeros(count, bool),
        "solutions": np.zeros((count, len(chain.get_joints()))),
        "elapsed": np.zeros(count),
    }

    with library_warnings_muted(args), _ray.pool_of(args) as pool:
        with progress_bar(count, "benchmark on Ray") as progress:
            task = progress.add_task("RobustIKSolver", total=count)

            def on_chunk(start, arrays):
                for field, values in solved.items():
                    values[start : start + len(arrays[field])] = arrays[field]
                progress.advance(task, len(arrays["converged"]))

            began = time.perf_counter()
            _ray_jobs.solve_in_chunks(
                pool,
                solver,
                targets,
                np.mean(sampling_ranges(chain), axis=0),
                BENCH_CHUNK,
                on_chunk,
            )
            wall = time.perf_counter() - began
            cpus = pool.cpus()
    within = np.array([inside_limits(chain, q) for q in solved["solutions"]])
    times_ms = solved["elapsed"] * 1e3
    title = f"RobustIKSolver on Ray ({cpus} CPUs, {count / wall:,.0f} targets/s)"
    # fmt: off
    result = {"title": title, "success_rate": float(np.mean(solved["converged"] & within)),
              "solved": int(np.sum(solved["converged"] & within)),
              "converged_outside_limits": int(np.sum(solved["converged"] & ~within)),
              "mean_ms": float(times_ms.mean()), "median_ms": float(np.median(times_ms)),
              "p95_ms": float(np.percentile(times_ms, 95)), "wall_time_s": wall,
              "targets_per_s": count / wall, "cluster_cpus": cpus}
    # fmt: on
    return {
        "robot": robot.get_name(),
        "base": chain.get_base_link(),
        "end": args.end,
        "dof": chain.get_num_joints(),
        "targets": count,
        "random_seed": args.random_seed,
        "protocol": args.targets,
        "free_axis": None,
        "solvers": {"robust_ray": result},
    }


def run(args, out):
    count = (
        args.n
        if args.n is not None
        else (
            BATCH_CONFIGURATIONS if args.batch else DEFAULT_PATHS if args.path else DEFAULT_TARGETS
        )
    )
    if count < 1:
        raise InputError("-n must be at least 1")
    robot = robot_of(args)
    if args.ray is not None:
        data, printer = ray_benchmark(robot, args, count), print_bench
    elif args.batch:
        data = run_batch_benchmark(robot, args, count, args.random_seed)
        printer = print_batch_bench
    elif args.path:
        data = run_path_benchmark(robot, args, count, args.random_seed)
        printer = print_path_bench
    else:
        data = run_benchmark(robot, args, count, args.random_seed)
        printer = print_bench
    if args.json:
        print_json(out, data)
    else:
        printer(make_console(out), data)
