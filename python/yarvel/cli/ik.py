"""yarvel ik: joint values that reach target poses, with the robust solver."""

import sys
import time
import types

import numpy as np

from yarvel import _ray_jobs
from yarvel.cli import _ray, _scene, _targets, ik_all
from yarvel.cli._errors import InputError, UnsolvedTargets, UsageError
from yarvel.cli._output import (
    add_json_argument,
    check_output_path,
    finite_or_none,
    fmt,
    library_warnings_muted,
    make_console,
    print_json,
    print_titled,
    progress_bar,
    rounded,
    solutions_table,
    subcommand,
    write_solutions,
)
from yarvel.cli._robots import (
    add_chain_arguments,
    add_path_tracks_argument,
    add_robot_argument,
    joint_vector,
    make_robust_solver,
    open_chain,
    robot_of,
    sampling_ranges,
)

BATCH_CHUNK = 1000  # targets of one solve_batch call between two progress-bar updates
# Consecutive path targets farther apart than this are a jump; when many rows
# jump the targets are probably not a path, and batch mode is much faster.
FAR_POSITION = 0.1  # m
FAR_ANGLE = 0.5  # rad
FAR_SHARE = 0.1


def add_parser(subparsers):
    ik = subcommand(
        subparsers,
        "ik",
        "joint values that reach target poses (robust solver)",
        [
            "yarvel ik arm7 --end tool --pose 0.4 0.1 0.5 3.14159 0 0",
            "yarvel ik arm7 --end tool --targets poses.csv --out solutions.csv",
            "yarvel ik arm7 --end tool --targets path.npy --trajectory --out q.npy",
            "yarvel ik arm7 --end tool --position-only --pose 0.4 0.1 0.5",
            "yarvel ik arm7 --end tool --free-axis z --pose 0.4 0.1 0.5 3.14159 0 0",
            "yarvel ik arm6 --end tool0 --all --pose 0.4 0.1 0.5 3.14159 0 0",
            "yarvel ik arm7 --end tool --tolerances 1e-3 1e-3 1e-5 1e-5 1e-5 inf --targets poses.csv",  # noqa: E501 - a line of the help as printed
            "",
            "targets files: text with one pose a row as x y z roll pitch yaw (6 values),",
            "x y z qx qy qz qw (7) or the 4x4 matrix row by row (16), with --position-only",  # noqa: E501 - a line of the help as printed
            "also x y z (3); commas, spaces or tabs between the values, # comments, a",
            "header line without numbers; or .npy (N, 4, 4). '-' reads standard input.",
            "--out: CSV (status, errors and joint values per row), .npy (a structured",
            "array with fields converged, position_error, orientation_error, q) or .npz",
            "(those fields as arrays, and joint_names); '-' is standard output, where",
            "the CSV ends with '# rows: N'. Without --out the solutions are printed.",
        ],
    )
    add_robot_argument(ik)
    add_chain_arguments(ik)
    target = ik.add_mutually_exclusive_group(required=True)
    target.add_argument(
        "--pose",
        nargs="+",
        type=float,
        metavar="V",
        help="one target: X Y Z ROLL PITCH YAW (m, rad); with --position-only X Y Z",
    )
    target.add_argument(
        "--matrix", nargs=16, type=float, metavar="M", help="one target: the 4x4 matrix, row by row"
    )
    target.add_argument(
        "--targets",
        metavar="FILE",
        help="many targets from a text (CSV) or .npy file ('-': standard input)",
    )
    guess = ik.add_mutually_exclusive_group()
    guess.add_argument(
        "--guess",
        nargs="+",
        type=float,
        metavar="V",
        help="initial joint guess (default: the middle of the joint ranges)",
    )
    guess.add_argument(
        "--seed",
        nargs="+",
        type=float,
        metavar="V",
        dest="deprecated_seed",
        help="deprecated name of --guess",
    )
    guess.add_argument(
        "--seeds",
        metavar="FILE",
        help="one initial guess per target: a text or .npy file with a row of "
        "joint values per target",
    )
    ik.add_argument("--position-only", action="store_true", help="reach the position only")
    ik.add_argument(
        "--time-budget",
        type=float,
        metavar="MS",
        help="time budget per target in milliseconds (0: --max-attempts alone)",
    )
    ik.add_argument(
        "--max-attempts",
        type=int,
        metavar="N",
        help="attempts per target at most (default: no limit but time)",
    )
    ik.add_argument(
        "--tolerance",
        nargs="+",
        type=float,
        metavar=("POS", "ORI"),
        help="accepted position error in m and orientation error in rad "
        "(default: 1e-5 each; one value sets the position's)",
    )
    ik.add_argument(
        "--tolerances",
        nargs=6,
        type=float,
        metavar=("PX", "PY", "PZ", "RX", "RY", "RZ"),
        help="per-axis tolerances: position along x y z (m) and rotation about x y z "
        "(rad) of the target (see --tolerance-frame); inf leaves one free",
    )
    ik.add_argument(
        "--tolerance-frame",
        choices=("target", "base"),
        default="target",
        help="axes of --tolerances and --free-axis (default: the target's)",
    )
    ik.add_argument(
        "--free-axis",
        choices=("x", "y", "z"),
        help="the rotation about this axis of the target is free (a suction cup, a "
        "drill); the axis's tilt keeps the orientation tolerance",
    )
    ik.add_argument(
        "--random-seed",
        type=int,
        metavar="N",
        help="seed of the restarts; the same seed gives the same answers",
    )
    ik.add_argument(
        "--distance",
        action="store_true",
        help="search the whole budget for the solution nearest the guess",
    )
    ik.add_argument(
        "--mode",
        choices=("speed", "distance", "manipulability", "posture"),
        help="which solution to return: the first found (speed, default), the "
        "nearest the guess (distance), the most manipulable, or the nearest "
        "the middle of the joint ranges (posture)",
    )
    ik.add_argument(
        "--trajectory",
        action="store_true",
        help="solve the rows as a path, each warm-started from the last; rows "
        "whose joints jump over 0.2 with no continuous solution are listed "
        "and the exit status is 3",
    )
    add_path_tracks_argument(ik)
    ik_all.add_arguments(ik)
    ik.add_argument(
        "--collision-free",
        action="store_true",
        help="reject solutions in self-collision or touching --obstacles; the "
        "output gives each solution's clearance (needs the collision "
        "component)",
    )
    ik.add_argument(
        "--safety-margin",
        type=float,
        default=0.0,
        metavar="M",
        help="with --collision-free: smallest accepted distance, metres (default 0)",
    )
    _scene.add_collision_arguments(ik, seed_flag="--sample-seed")
    ik.add_argument(
        "--out",
        metavar="FILE",
        help="write the solutions (.csv, .npy or .npz; '-': standard output)",
    )
    _ray.add_ray_argument(ik)
    add_json_argument(ik)
    ik.set_defaults(run=run)


def single_target(args):
    """The target of --pose or --matrix as a (1, 4, 4) array."""
    if args.pose is not None:
        expected = 3 if args.position_only else 6
        if len(args.pose) != expected:
            names = "X Y Z" if args.position_only else "X Y Z ROLL PITCH YAW"
            raise UsageError(f"--pose takes {expected} values ({names}), got {len(args.pose)}")
        if not np.all(np.isfinite(args.pose)):
            raise InputError("--pose: the values must be finite")
        if args.position_only:
            return _targets.pose_matrix_from_position(args.pose)[np.newaxis]
        return _targets.pose_matrix_from_rpy(args.pose)[np.newaxis]
    try:
        return _targets.checked_pose_matrix(np.reshape(args.matrix, (4, 4)))[np.newaxis]
    except ValueError as error:
        raise InputError(f"--matrix: {error}") from None


def configure_solver(robot, args):
    """The robust solver with the settings of the command line."""
    if args.time_budget == 0 and not args.max_attempts:
        raise UsageError("--time-budget 0 needs --max-attempts (else a search never ends)")
    solver = make_robust_solver(robot, args)
    if args.max_attempts is not None:
        if args.max_attempts < 0:
            raise InputError("--max-attempts must not be negative")
        solver.max_attempts = args.max_attempts
    if args.tolerance is not None:
        if len(args.tolerance) > 2:
            raise UsageError(f"--tolerance takes POS [ORI], got {len(args.tolerance)} values")
        if not all(np.isfinite(value) and value > 0 for value in args.tolerance):
            raise InputError("--tolerance: the values must be positive")
        solver.position_tolerance = args.tolerance[0]
        if len(args.tolerance) == 2:
            solver.orientation_tolerance = args.tolerance[1]
    configure_task(solver, args)
    if args.random_seed is not None:
        if args.random_seed < 0:
            raise InputError("--random-seed must not be negative")
        solver.random_seed = args.random_seed
    if args.distance:
        solver.distance_mode = True
    if args.mode is not None:
        if args.distance and args.mode != "distance":
            raise UsageError("--distance and --mode " + args.mode + " ask for different solutions")
        solver.solution_mode = args.mode
    configure_collisions(solver, robot, args)
    return solver


def configure_collisions(solver, robot, args):
    """--collision-free with its checker's options and --safety-margin."""
    if not args.collision_free:
        if args.obstacles or args.srdf:
            raise UsageError("--obstacles and --srdf need --collision-free")
        return
    if not (np.isfinite(args.safety_margin) and args.safety_margin >= 0):
        raise InputError("--safety-margin must be 0 or more")
    solver.set_collision_checker(_scene.collision_checker(robot, args))
    solver.safety_margin = args.safety_margin


def configure_task(solver, args):
    """--tolerances, --tolerance-frame and --free-axis (a free axis replaces the rotation
    tolerances of --tolerances)."""
    try:
        position, rotation = (
            (args.tolerances[:3], args.tolerances[3:]) if args.tolerances else (None, None)
        )
        solver.set_tolerances(position=position, rotation=rotation, frame=args.tolerance_frame)
    except ValueError as error:
        raise InputError(f"--tolerances: {error}") from None
    if args.free_axis:
        solver.free_rotation_axis = args.free_axis


def initial_guesses(args, chain, count):
    """The joint guess: (DOF,) for every target, or (count, DOF) from --seeds."""
    if args.deprecated_seed is not None:
        sys.stderr.write("yarvel: warning: --seed is deprecated; use --guess\n")
        return joint_vector(args.deprecated_seed, chain, "--seed")
    if args.guess is not None:
        return joint_vector(args.guess, chain, "--guess")
    if args.seeds is not None:
        return _targets.read_guesses(args.seeds, count, chain.get_num_joints())
    return np.mean(sampling_ranges(chain), axis=0)


def far_apart_share(targets):
    """The share of consecutive targets more than FAR_POSITION or FAR_ANGLE apart."""
    if len(targets) < 2:
        return 0.0
    steps = np.linalg.norm(np.diff(targets[:, :3, 3], axis=0), axis=1)
    relative = np.einsum("nji,njk->nik", targets[:-1, :3, :3], targets[1:, :3, :3])
    cosine = np.clip((np.trace(relative, axis1=1, axis2=2) - 1) / 2, -1.0, 1.0)
    far = (steps > FAR_POSITION) | (np.arccos(cosine) > FAR_ANGLE)
    return float(far.mean())


# The per-target fields of a batch or path result, kept for the whole run.
# fmt: off
RESULT_FIELDS = ("solutions", "converged", "position_errors", "orientation_errors", "attempts",
                 "elapsed", "collision_checked", "collision_free", "clearances")
# fmt: on


def result_arrays(count, dof):
    """Room for every target's results, filled piece by piece: holding the pieces and
    joining them at the end would need the results twice over (on a million targets,
    a hundred megabytes more)."""
    solved = {field: np.empty(count) for field in RESULT_FIELDS}
    solved["solutions"] = np.empty((count, dof))
    solved["converged"] = np.empty(count, bool)
    # Ray workers send no collision fields: their rows stay unchecked.
    solved["collision_checked"] = np.zeros(count, bool)
    solved["collision_free"] = np.zeros(count, bool)
    solved["clearances"] = np.full(count, np.inf)
    solved["max_joint_jump"] = None
    solved["discontinuities"] = []
    return solved


def store(solved, part, start):
    """Copies the per-target fields of `part`, the results from target `start` on."""
    end = start + len(part.converged)
    for field in RESULT_FIELDS:
        if hasattr(part, field):
            solved[field][start:end] = getattr(part, field)


def solve_batch(solver, targets, guess, solved, progress, task, pool=None):
    """The targets in chunks numbered from first_index, so that they get the answers
    of one solve_batch call (on the Ray cluster of `pool`, if given)."""
    if pool is not None:

        def on_chunk(start, arrays):
            store(solved, types.SimpleNamespace(**arrays), start)
            progress.advance(task, len(arrays["converged"]))

        _ray_jobs.solve_in_chunks(pool, solver, targets, guess, BATCH_CHUNK, on_chunk)
        return
    for start in range(0, len(targets), BATCH_CHUNK):
        chunk = targets[start : start + BATCH_CHUNK]
        q0 = guess if guess.ndim == 1 else guess[start : start + BATCH_CHUNK]
        store(solved, solver.solve_batch(chunk, q0, first_index=start), start)
        progress.advance(task, len(chunk))


def solve_path(solver, targets, guess, solved, progress, task):
    """The whole path in one call, so that every point goes on from the one before
    it as the library has it; each point advances the progress bar (Ctrl-C stops
    the call itself)."""

    def advance(index, point):
        progress.advance(task)

    part = solver.solve_path(targets, guess, progress=None if progress.disable else advance)
    store(solved, part, 0)
    solved["discontinuities"].extend(int(index) for index in part.discontinuities)
    solved["max_joint_jump"] = float(part.max_joint_jump)


def solve_targets(solver, targets, guess, trajectory, pool=None):
    """Solves every target; returns the result fields as arrays (and the max jump)."""
    solved = result_arrays(len(targets), solver.num_joints)
    with progress_bar(len(targets), "solving") as progress:
        task = progress.add_task("solving", total=len(targets))
        if trajectory:
            solve_path(solver, targets, guess, solved, progress, task)
        else:
            solve_batch(solver, targets, guess, solved, progress, task, pool)
    return solved


def ik_summary(chain, solved, wall_time):
    """The counts and times of a run; the per-target results are added for --json only."""
    count = len(solved["converged"])
    solved_count = int(solved["converged"].sum())
    # fmt: off
    data = {
        "base": chain.get_base_link(), "end": chain.get_end_link(),
        "joint_names": list(chain.get_joint_names()),
        "targets": count, "solved": solved_count, "failed": count - solved_count,
        "mean_time_ms": float(solved["elapsed"].mean() * 1e3),
        "median_time_ms": float(np.median(solved["elapsed"]) * 1e3),
        "wall_time_s": wall_time,
    }
    # fmt: on
    if solved["collision_checked"].any():
        data["collision_free"] = int(solved["collision_free"].sum())
    if solved["max_joint_jump"] is not None:
        data["max_joint_jump"] = solved["max_joint_jump"]
        data["discontinuities"] = solved["discontinuities"]
    return data


def json_results(solved):
    results = [
        {
            "converged": bool(converged),
            "solution": rounded(solution, 12),
            "position_error": finite_or_none(position_error),
            "orientation_error": finite_or_none(orientation_error),
            "attempts": int(attempts),
        }
        for converged, solution, position_error, orientation_error, attempts in zip(
            solved["converged"],
            solved["solutions"],
            solved["position_errors"],
            solved["orientation_errors"],
            solved["attempts"],
            strict=True,
        )
    ]
    checked = solved.get("collision_checked", ())
    for index in np.flatnonzero(checked):
        result = results[index]
        result["collision_free"] = bool(solved["collision_free"][index])
        result["clearance"] = finite_or_none(solved["clearances"][index])
    return results


def collision_text(solved, index):
    """', collision-free (clearance 0.0123 m)' for a checked solution, else ''."""
    if not solved["collision_checked"][index]:
        return ""
    state = "collision-free" if solved["collision_free"][index] else "[red]in collision[/]"
    clearance = solved["clearances"][index]
    return f", {state} (clearance {fmt(clearance) + ' m' if np.isfinite(clearance) else 'clear'})"


def error_text(value):
    return "n/a" if not np.isfinite(value) else f"{value:.2e}"


def print_ik(console, out, data, solved, out_path):
    from rich.table import Table

    if data["targets"] == 1:
        status = "[green]converged[/]" if solved["converged"][0] else "[red]not converged[/]"
        console.print(
            f"{status} after {int(solved['attempts'][0])} attempt(s) in "
            f"{data['mean_time_ms']:.3f} ms  (position error "
            f"{error_text(solved['position_errors'][0])} m, orientation error "
            f"{error_text(solved['orientation_errors'][0])} rad)" + collision_text(solved, 0)
        )
        table = Table()
        table.add_column("joint")
        table.add_column("value", justify="right")
        for name, value in zip(data["joint_names"], solved["solutions"][0], strict=True):
            table.add_row(name, fmt(value))
        print_titled(console, f"solution ({data['base']} -> {data['end']})", table)
    else:
        console.print(
            f"solved {data['solved']} of {data['targets']} targets ({data['failed']} failed); "
            f"time per target: mean {data['mean_time_ms']:.3f} ms, "
            f"median {data['median_time_ms']:.3f} ms; wall {data['wall_time_s']:.2f} s"
        )
        if "collision_free" in data:
            console.print(f"collision-free: {data['collision_free']} of {data['solved']} solutions")
        if "max_joint_jump" in data:
            console.print(
                f"largest joint jump between consecutive rows: {data['max_joint_jump']:.4f}"
            )
            if data["discontinuities"]:
                console.print(
                    "[red]discontinuities (no continuous solution) at rows:[/] "
                    + " ".join(str(row) for row in data["discontinuities"])
                )
        if not out_path:
            console.file.flush()
            print_solution_rows(out, data["joint_names"], solved)
    if out_path:
        console.print(f"solutions written to {out_path}")


def print_solution_rows(out, joint_names, solved, block=65536):
    """The solutions as an aligned text table, formatted a block at a time."""
    columns = ["row", "status", "position_error", "orientation_error", *joint_names]
    widths = [max(len(name), 12) for name in columns]
    widths[0] = max(3, len(str(len(solved["converged"]))))
    out.write(
        "  ".join(name.rjust(width) for name, width in zip(columns, widths, strict=True)) + "\n"
    )
    for start in range(0, len(solved["converged"]), block):
        lines = []
        for index in range(start, min(start + block, len(solved["converged"]))):
            # fmt: off
            cells = [str(index), "converged" if solved["converged"][index] else "failed",
                     error_text(solved["position_errors"][index]),
                     error_text(solved["orientation_errors"][index]),
                     *(fmt(value) for value in solved["solutions"][index])]
            # fmt: on
            lines.append(
                "  ".join(cell.rjust(width) for cell, width in zip(cells, widths, strict=True))
            )
        out.write("\n".join(lines) + "\n")


def warn_if_not_a_path(targets):
    share = far_apart_share(targets)
    if share > FAR_SHARE:
        sys.stderr.write(
            f"yarvel: warning: {100 * share:.0f} % of consecutive targets are more than "
            f"{FAR_POSITION:g} m or {FAR_ANGLE:g} rad apart; if they are not a path, batch mode "
            "(without --trajectory) solves them much faster\n"
        )


def run(args, out):
    if args.trajectory and not args.targets:
        raise UsageError("--trajectory needs --targets")
    if args.ray is not None and (args.trajectory or not args.targets):
        raise UsageError("--ray solves the batch of --targets (not a --trajectory)")
    _ray.check_ray_arguments(args)
    if args.robot == "-" and "-" in (args.targets, args.seeds):
        raise UsageError("standard input can hold the robot or the targets, not both")
    if args.targets == "-" and args.seeds == "-":
        raise UsageError("standard input can hold the targets or the guesses, not both")
    if args.out in ("-", "/dev/stdout") and args.json:
        raise UsageError("--json prints to standard output; give --out a file")
    if args.out:
        check_output_path(args.out)
    ik_all.check_arguments(args)
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    if args.all_solutions:
        target = single_target(args)[0]
        return ik_all.run_all(args, out, robot, chain, target, initial_guesses(args, chain, 1))
    solver = configure_solver(robot, args)
    if args.targets:
        targets = _targets.read_targets(args.targets, args.position_only)
    else:
        targets = single_target(args)
    guess = initial_guesses(args, chain, len(targets))
    if args.trajectory:
        warn_if_not_a_path(targets)
    start = time.perf_counter()
    with library_warnings_muted(args), _ray.pool_of(args) as pool:
        if pool is not None and args.time_budget != 0:
            sys.stderr.write(
                "yarvel: warning: with a time budget, answers depend on how fast "
                "each worker is; --time-budget 0 --max-attempts N gives the local "
                "run's\n"
            )
        solved = solve_targets(solver, np.ascontiguousarray(targets), guess, args.trajectory, pool)
    del targets  # the poses are not needed any more: their memory serves the output table
    data = ik_summary(chain, solved, time.perf_counter() - start)
    if args.out:
        table = solutions_table(
            data["joint_names"],
            solved["solutions"],
            solved["converged"],
            solved["position_errors"],
            solved["orientation_errors"],
        )
        write_solutions(args.out, data["joint_names"], table, out)
    if args.json:
        data["results"] = json_results(solved)
        print_json(out, data)
    elif args.out in ("-", "/dev/stdout"):
        sys.stderr.write(f"solved {data['solved']} of {data['targets']} targets\n")
    else:
        print_ik(make_console(out), out, data, solved, args.out)
    # The console's summary lists them; standard output holding the CSV cannot.
    if data.get("discontinuities") and not args.json and args.out in ("-", "/dev/stdout"):
        sys.stderr.write(
            "yarvel: discontinuities at rows "
            + " ".join(str(row) for row in data["discontinuities"])
            + "\n"
        )
    if data["failed"]:
        hint_for_short_chains(chain, args)
    if data["failed"] or data.get("discontinuities"):
        raise UnsolvedTargets()


FULL_POSE_JOINTS = 6


def hint_for_short_chains(chain, args):
    """A full pose needs 6 joints: a shorter chain reaches almost no target orientation,
    so say so, and what to ask instead, when its targets fail."""
    count = chain.get_num_joints()
    if count >= FULL_POSE_JOINTS or args.position_only or args.free_axis or args.tolerances:
        return
    free_axis = " or --free-axis x|y|z (a rotation left free)" if count == 5 else ""
    sys.stderr.write(
        f"yarvel: hint: the chain {chain.get_base_link()} -> {chain.get_end_link()} "
        f"has {count} joints, fewer than the {FULL_POSE_JOINTS} a full pose needs; "
        f"try --position-only{free_axis}, or --tolerances with inf for the "
        "components it cannot follow\n"
    )
