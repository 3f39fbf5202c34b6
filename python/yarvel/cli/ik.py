"""yarvel ik: joint values that reach target poses, with the robust solver."""

import time

import numpy as np

from yarvel.cli import _targets
from yarvel.cli._errors import InputError, UnsolvedTargets, UsageError
from yarvel.cli._output import (add_json_argument, finite_or_none, fmt, library_warnings_muted,
                                make_console, print_json, print_titled, progress_bar, rounded,
                                solutions_table, subcommand, write_solutions)  # fmt: skip
from yarvel.cli._robots import (add_chain_arguments, add_robot_argument, joint_vector,
                                make_robust_solver, open_chain, robot_of,
                                sampling_ranges)  # fmt: skip

PROGRESS_CHUNK = 100  # targets solved between two progress-bar updates


def add_parser(subparsers):
    ik = subcommand(subparsers, "ik", "joint values that reach target poses (robust solver)",
                    ["yarvel ik arm7 --end tool --pose 0.4 0.1 0.5 3.14159 0 0",
                     "yarvel ik arm7 --end tool --targets poses.csv --out solutions.csv",
                     "yarvel ik arm7 --end tool --targets path.npy --trajectory --out q.npy",
                     "",
                     "targets files: CSV with one pose a row as x y z roll pitch yaw (6 values),",
                     "x y z qx qy qz qw (7) or the 4x4 matrix row by row (16); or .npy (N, 4, 4).",
                     "--out: CSV (status, errors and joint values per row) or .npy (a structured",
                     "array with fields converged, position_error, orientation_error, q)."])  # fmt: skip
    add_robot_argument(ik)
    add_chain_arguments(ik)
    target = ik.add_mutually_exclusive_group(required=True)
    target.add_argument("--pose", nargs=6, type=float, metavar=("X", "Y", "Z", "ROLL", "PITCH", "YAW"),
                        help="one target: position in m, roll-pitch-yaw in rad")
    target.add_argument("--matrix", nargs=16, type=float, metavar="M",
                        help="one target: the 4x4 matrix, row by row")
    target.add_argument("--targets", metavar="FILE", help="many targets from a CSV or .npy file")
    ik.add_argument("--seed", nargs="+", type=float, metavar="V",
                    help="initial joint guess (default: the middle of the joint ranges)")
    ik.add_argument("--position-only", action="store_true", help="reach the position only")
    ik.add_argument("--time-budget", type=float, metavar="MS",
                    help="time budget per target in milliseconds (0: attempts only)")
    ik.add_argument("--trajectory", action="store_true",
                    help="solve the rows as a path, each warm-started from the last")
    ik.add_argument("--out", metavar="FILE", help="write the solutions (.csv or .npy)")
    add_json_argument(ik)
    ik.set_defaults(run=run)



def single_target(args):
    """The target of --pose or --matrix as a (1, 4, 4) array."""
    try:
        if args.pose is not None:
            if not np.all(np.isfinite(args.pose)):
                raise InputError("--pose: the values must be finite")
            return _targets.pose_matrix_from_rpy(args.pose)[np.newaxis]
        return _targets.checked_pose_matrix(np.reshape(args.matrix, (4, 4)))[np.newaxis]
    except ValueError as error:
        raise InputError(f"--matrix: {error}") from None


def per_row(value, count):
    """A per-target array from a result field that may be per target or a total."""
    array = np.atleast_1d(np.asarray(value, dtype=float))
    return array if array.size == count else np.full(count, array.sum() / count)


def solve_targets(solver, targets, guess, trajectory):
    """Solves every target; returns the result fields as arrays (and the max jump)."""
    count = len(targets)
    if trajectory:
        result = solver.solve_path(targets, guess)
        parts, jump = [result], float(result.max_joint_jump)
    else:
        parts, jump = [], None
        with progress_bar(count, "solving") as progress:
            task = progress.add_task("solving", total=count)
            for start in range(0, count, PROGRESS_CHUNK):
                chunk = np.ascontiguousarray(targets[start : start + PROGRESS_CHUNK])
                parts.append(solver.solve_batch(chunk, guess))
                progress.advance(task, len(chunk))
    sizes = [len(part.converged) for part in parts]
    return {
        "solutions": np.vstack([np.asarray(part.solutions) for part in parts]),
        "converged": np.concatenate([np.asarray(part.converged, bool) for part in parts]),
        "position_errors": np.concatenate([np.asarray(part.position_errors) for part in parts]),
        "orientation_errors": np.concatenate(
            [np.asarray(part.orientation_errors) for part in parts]),
        "attempts": np.concatenate([per_row(part.attempts, n) for part, n in zip(parts, sizes)]),
        "elapsed": np.concatenate([per_row(part.elapsed, n) for part, n in zip(parts, sizes)]),
        "max_joint_jump": jump,
    }


def ik_data(chain, targets, solved, wall_time):
    names = [joint.get_name() for joint in chain.get_joints()]
    count = len(targets)
    converged = solved["converged"]
    data = {
        "base": chain.get_base_link(), "end": chain.get_end_link(), "joint_names": names,
        "targets": count, "solved": int(converged.sum()), "failed": int(count - converged.sum()),
        "mean_time_ms": float(solved["elapsed"].mean() * 1e3),
        "median_time_ms": float(np.median(solved["elapsed"]) * 1e3),
        "wall_time_s": wall_time,
        "results": [
            {"converged": bool(converged[i]), "solution": rounded(solved["solutions"][i], 12),
             "position_error": finite_or_none(solved["position_errors"][i]),
             "orientation_error": finite_or_none(solved["orientation_errors"][i]),
             "attempts": int(solved["attempts"][i])}
            for i in range(count)
        ],
    }  # fmt: skip
    if solved["max_joint_jump"] is not None:
        data["max_joint_jump"] = solved["max_joint_jump"]
    return data


def print_ik(console, data, out_path):
    from rich.table import Table

    if data["targets"] == 1:
        row = data["results"][0]
        status = "[green]converged[/]" if row["converged"] else "[red]not converged[/]"
        def error(value):
            return "n/a" if value is None else f"{value:.2e}"

        console.print(f"{status} after {row['attempts']} attempt(s) in {data['mean_time_ms']:.3f} ms"
                      f"  (position error {error(row['position_error'])} m, "
                      f"orientation error {error(row['orientation_error'])} rad)")
        table = Table()
        table.add_column("joint")
        table.add_column("value", justify="right")
        for name, value in zip(data["joint_names"], row["solution"]):
            table.add_row(name, fmt(value))
        print_titled(console, f"solution ({data['base']} -> {data['end']})", table)
    else:
        console.print(
            f"solved {data['solved']} of {data['targets']} targets ({data['failed']} failed); "
            f"time per target: mean {data['mean_time_ms']:.3f} ms, "
            f"median {data['median_time_ms']:.3f} ms; wall {data['wall_time_s']:.2f} s"
        )
        if "max_joint_jump" in data:
            console.print(f"largest joint jump between consecutive rows: "
                          f"{data['max_joint_jump']:.4f}")
    if out_path:
        console.print(f"solutions written to {out_path}")


def run(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    targets = _targets.read_targets(args.targets) if args.targets else single_target(args)
    if args.trajectory and not args.targets:
        raise UsageError("--trajectory needs --targets")
    if args.seed is None:
        guess = np.mean(sampling_ranges(chain), axis=0)
    else:
        guess = joint_vector(args.seed, chain, "--seed")
    solver = make_robust_solver(robot, args)
    start = time.perf_counter()
    with library_warnings_muted(args):
        solved = solve_targets(solver, np.ascontiguousarray(targets), guess, args.trajectory)
    data = ik_data(chain, targets, solved, time.perf_counter() - start)
    if args.out:
        table = solutions_table(data["joint_names"], solved["solutions"],
                                       solved["converged"], solved["position_errors"],
                                       solved["orientation_errors"])  # fmt: skip
        write_solutions(args.out, data["joint_names"], table)
    if args.json:
        print_json(out, data)
    else:
        print_ik(make_console(out), data, args.out)
    if data["failed"]:
        raise UnsolvedTargets()
