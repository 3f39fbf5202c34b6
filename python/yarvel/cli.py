"""The ``yarvel`` command: ask a URDF robot questions from the shell.

Every subcommand builds on the yarvel package itself (the same URDF reader,
kinematics and solvers a Python user calls); this module only parses the
command line, chooses the objects and prints their answers.
"""

import argparse
import contextlib
import json
import os
import pathlib
import sys
import tempfile
import time
import warnings

import numpy as np

import yarvel
from yarvel import _files, _xacro
from yarvel._files import InputError

EXIT_OK = 0
EXIT_INPUT_ERROR = 1
EXIT_USAGE = 2
EXIT_UNSOLVED = 3

EXIT_CODES_HELP = """\
exit status:
  0  success
  1  input error (missing file, invalid URDF, unknown link, wrong number of
     joint values, malformed targets file, ...)
  2  usage error (unknown option, missing argument)
  3  ik: some targets were left unsolved (the solutions file is still written)
"""

LOG_LEVELS = ["trace", "debug", "info", "warning", "error", "critical", "off"]
BUNDLED_ROBOTS_DIR = pathlib.Path(__file__).resolve().parent / "robots"
DEMO_ROBOT = ("arm7", "tool")
PROGRESS_CHUNK = 100  # targets solved between two progress-bar updates


class UsageError(Exception):
    """A command line that makes no sense; exit status 2."""


class UnsolvedTargets(Exception):
    """ik finished but left targets unsolved; exit status 3."""


class YarvelArgumentParser(argparse.ArgumentParser):
    """argparse with one-line errors in the command's own format."""

    def error(self, message):
        raise UsageError(f"{message} (see '{self.prog} --help')")


# --- robots and chains ----------------------------------------------------------


def bundled_robot_names():
    return sorted(path.stem for path in BUNDLED_ROBOTS_DIR.glob("*.urdf"))


def resolve_robot_path(text):
    """A URDF path, or the path of a bundled robot given by name (e.g. "arm7")."""
    path = pathlib.Path(text)
    if path.is_file():
        return path
    bundled = BUNDLED_ROBOTS_DIR / f"{path.stem}.urdf"
    if path.parent == pathlib.Path(".") and path.suffix in ("", ".urdf") and bundled.is_file():
        return bundled
    if path.is_dir():
        raise InputError(f"not a file: {text}")
    raise InputError(f"no such file: {text}")


def read_urdf_file(path, text):
    """The robot of a plain URDF file; the reader's errors name the file as given."""
    try:
        return yarvel.Robot.from_urdf_file(str(path))
    except RuntimeError as error:
        raise InputError(f"{text}: {parse_error_cause(str(error))}") from None


def parse_error_cause(message):
    """The reader's message without its generic prefixes, e.g. "line 3: ..." or the
    cause of a failed validation ("Duplicate link name 'l2'")."""
    for prefix in ("URDF parse error: Robot validation failed: ", "URDF parse error: "):
        if message.startswith(prefix):
            return message[len(prefix):]
    return message.replace("URDF parse error at line ", "line ", 1)


def load_robot(text, mappings=None, package_dirs=None):
    """The robot of a URDF or xacro file (or a bundled robot's name).

    A name ending in .xacro is expanded with xacro; so is a file whose root
    declares the xacro namespace, which many expanded URDF files still do: such
    a file is read as plain URDF when xacro is not installed and no --arg asks
    for it. Warnings met on the way are printed on standard error.
    """
    path = resolve_robot_path(text)
    if not (_xacro.has_xacro_suffix(path) or _xacro.declares_xacro_namespace(path)):
        if mappings:
            raise InputError(f"--arg is for xacro files; {text} is plain URDF")
        return read_urdf_file(path, text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            return yarvel.Robot.from_xacro_file(str(path), mappings or None, package_dirs or None)
        except _xacro.XacroMissingError as error:
            if _xacro.has_xacro_suffix(path) or mappings:
                raise InputError(str(error)) from None
        finally:
            for warning in caught:
                sys.stderr.write(f"yarvel: warning: {warning.message}\n")
    try:
        return read_urdf_file(path, text)
    except InputError as error:
        raise InputError(f"{error}; expanding it needs the xacro package: "
                         f"{_xacro.INSTALL_HINT}") from None


def robot_of(args):
    """The robot named on the command line, with its xacro arguments and package folders."""
    return load_robot(args.robot, dict(args.xacro_args or []), args.package_dir)


def require_link(robot, name, role):
    if name and robot.get_link(name) is None:
        raise InputError(f"unknown {role} link '{name}' in robot '{robot.get_name()}'")


def open_chain(robot, end_link, base_link):
    """The KinematicChain base -> end, with one-line errors for unknown links."""
    require_link(robot, end_link, "end")
    require_link(robot, base_link, "base")
    return yarvel.KinematicChain(robot, end_link, base_link)


def chain_title(chain):
    return f"{chain.get_base_link()} -> {chain.get_end_link()}"


def joint_vector(values, chain, option="--q"):
    """`values` (or zeros when None) checked against the chain's DOF."""
    dof = chain.get_num_joints()
    if values is None:
        return np.zeros(dof)
    if len(values) != dof:
        raise InputError(
            f"{option} has {len(values)} value{'s' if len(values) != 1 else ''}; "
            f"the chain {chain_title(chain)} has {dof} joints"
        )
    return np.array(values, dtype=float)


def sampling_ranges(chain):
    """(lower, upper) per chain joint: its bounds, or +/-pi where it has none."""
    limits = chain.get_joint_limits()
    lower = np.where(np.isfinite(limits[:, 0]), limits[:, 0], -np.pi)
    upper = np.where(np.isfinite(limits[:, 1]), limits[:, 1], np.pi)
    return lower, upper


def inside_limits(chain, q, slack=1e-9):
    """True when every entry of `q` is within the chain's bounds for it."""
    limits = chain.get_joint_limits()
    q = np.asarray(q, dtype=float)
    return bool(np.all((limits[:, 0] - slack <= q) & (q <= limits[:, 1] + slack)))


def leaf_chains(robot):
    """(leaf link, DOF) for the chain from the root to every leaf link, most DOF first."""
    chains = []
    for link in robot.get_links():
        name = link.get_name()
        if robot.get_child_joints(name) or name == robot.get_root_link():
            continue
        with contextlib.suppress(ValueError, RuntimeError):
            chains.append((name, yarvel.KinematicChain(robot, name).get_num_joints()))
    return sorted(chains, key=lambda item: -item[1])


# --- output -----------------------------------------------------------------------


def rounded(values, digits=9):
    """Plain lists of floats for JSON, rounded so that 1e-17 noise prints as 0."""
    array = np.round(np.asarray(values, dtype=float), digits) + 0.0
    return array.tolist()


def finite_or_none(value):
    """JSON has no NaN or infinity; such a value is written as null."""
    value = float(value)
    return value if np.isfinite(value) else None


def fmt(value, digits=6):
    # Adding 0.0 turns the -0.0 of a rounded tiny negative into 0.0.
    return f"{round(float(value), digits) + 0.0:.{digits}f}"


def print_json(out, data):
    out.write(json.dumps(data, indent=2) + "\n")


OUTPUT_WIDTH_WITHOUT_TERMINAL = 110


def make_console(out):
    from rich.console import Console

    console = Console(file=out, highlight=False, soft_wrap=False)
    if not console.is_terminal:
        # Redirected output is read in files and logs, not squeezed into 80 columns.
        console.width = OUTPUT_WIDTH_WITHOUT_TERMINAL
    return console


def print_titled(console, title, table):
    """A table under a title line of its own: rich would wrap a title to the table's width."""
    console.print(f"[bold]{title}[/]")
    console.print(table)


def matrix_table(matrix, row_names, column_names, digits=6):
    from rich.table import Table

    table = Table(show_edge=False, pad_edge=False)
    table.add_column("")
    for name in column_names:
        table.add_column(name, justify="right")
    for name, row in zip(row_names, matrix):
        table.add_row(name, *(fmt(value, digits) for value in row))
    return table


def progress_bar(total, description):
    """A rich progress bar on standard error, shown only there is a terminal."""
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TimeElapsedColumn

    console = Console(stderr=True)
    return Progress(
        f"[progress.description]{description}",
        BarColumn(),
        MofNCompleteColumn(),
        TimeElapsedColumn(),
        console=console,
        transient=True,
        disable=not console.is_terminal,
    )


@contextlib.contextmanager
def library_warnings_muted(args):
    """Solvers may log a warning per failed solve; the summaries report failures,
    so on the default level such lines are held back while solving."""
    if args.log_level is not None:
        yield
        return
    previous = yarvel.get_log_level()
    yarvel.set_log_level("error")
    try:
        yield
    finally:
        yarvel.set_log_level(previous)


# --- info -------------------------------------------------------------------------


def joint_record(joint):
    limits = joint.get_limits()
    return {
        "name": joint.get_name(),
        "type": joint.get_type().name,
        "parent": joint.get_parent_link(),
        "child": joint.get_child_link(),
        "axis": rounded(joint.get_axis()),
        "lower": limits.lower if limits else None,
        "upper": limits.upper if limits else None,
        "velocity": limits.velocity if limits else None,
        "effort": limits.effort if limits else None,
        "mimic": mimic_record(joint.get_mimic()),
    }


def mimic_record(mimic):
    if mimic is None:
        return None
    return {"joint": mimic.joint, "multiplier": mimic.multiplier, "offset": mimic.offset}


def link_tree(robot):
    from rich.tree import Tree

    def grow(node, link_name):
        for joint in robot.get_child_joints(link_name):
            kind = joint.get_type().name.lower()
            child = node.add(f"[bold]{joint.get_child_link()}[/]  [dim]({joint.get_name()}: {kind})[/]")
            grow(child, joint.get_child_link())

    root = robot.get_root_link()
    tree = Tree(f"[bold]{root}[/]")
    grow(tree, root)
    return tree


def info_data(robot):
    joints = robot.get_joints()
    actuated = robot.get_actuated_joints()
    return {
        "name": robot.get_name(),
        "root": robot.get_root_link(),
        "links": len(robot.get_links()),
        "joints": len(joints),
        "actuated_joints": len(actuated),
        "fixed_joints": len(joints) - len(actuated),
        # Mimic joints are actuated but follow another joint: no DOF of their own.
        "dof": robot.dof,
        "actuated": [joint_record(joint) for joint in actuated],
        "chains": [
            {"base": robot.get_root_link(), "end": leaf, "dof": dof}
            for leaf, dof in leaf_chains(robot)
        ],
    }


def print_info(console, robot, data, short=False):
    from rich.table import Table

    console.print(
        f"[bold]{data['name']}[/]: {data['links']} links, {data['joints']} joints "
        f"({data['actuated_joints']} actuated, {data['fixed_joints']} fixed), root '{data['root']}'"
    )
    mimics = data["actuated_joints"] - data["dof"]
    if mimics:
        console.print(f"{data['dof']} DOF: {mimics} of the actuated joints mimic another")
    if not short:
        console.print(link_tree(robot))
        table = Table()
        for column in ("joint", "type", "parent -> child", "lower", "upper", "velocity", "mimics"):
            table.add_column(column, justify="right" if column in ("lower", "upper", "velocity") else "left")
        for joint in data["actuated"]:
            def limit(key):
                return "-" if joint[key] is None else f"{joint[key]:.4g}"
            mimic = joint["mimic"]
            if mimic is None:
                follows = "-"
            elif (mimic["multiplier"], mimic["offset"]) == (1.0, 0.0):
                follows = mimic["joint"]
            else:
                follows = f"{mimic['multiplier']:.4g}*{mimic['joint']}{mimic['offset']:+.4g}"
            table.add_row(joint["name"], joint["type"], f"{joint['parent']} -> {joint['child']}",
                          limit("lower"), limit("upper"), limit("velocity"), follows)
        print_titled(console, "actuated joints", table)
    chains = Table()
    chains.add_column("base")
    chains.add_column("end")
    chains.add_column("DOF", justify="right")
    for chain in data["chains"][: 3 if short else None]:
        chains.add_row(chain["base"], chain["end"], str(chain["dof"]))
    print_titled(console, "serial chains (root to each leaf link)", chains)


def run_info(args, out):
    robot = robot_of(args)
    data = info_data(robot)
    if args.json:
        print_json(out, data)
    else:
        print_info(make_console(out), robot, data)


# --- fk ---------------------------------------------------------------------------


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
        data["links"] = {name: pose_record(pose) for name, pose in sorted(poses.items())}
    return data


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


def run_fk(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    q = joint_vector(args.q, chain)
    data = fk_data(robot, chain, args.end, args.base, q, args.all_links)
    if args.json:
        print_json(out, data)
        return
    console = make_console(out)
    print_pose(console, f"pose of '{args.end}' in '{data['base']}'", data)
    if args.all_links:
        from rich.table import Table

        table = Table()
        for column in ("link", "x", "y", "z", "roll", "pitch", "yaw"):
            table.add_column(column, justify="left" if column == "link" else "right")
        for name, record in data["links"].items():
            table.add_row(name, *(fmt(v, 4) for v in record["position"] + record["rpy"]))
        print_titled(console, "every link below the base", table)


# --- jacobian ---------------------------------------------------------------------

JACOBIAN_KINDS = {"analytic": yarvel.JacobianType.Analytic,
                  "geometric": yarvel.JacobianType.Geometric}  # fmt: skip
JACOBIAN_ROWS = ["vx", "vy", "vz", "wx", "wy", "wz"]
SINGULARITY_THRESHOLD = 1e-6


def run_jacobian(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    q = joint_vector(args.q, chain)
    kind = JACOBIAN_KINDS[args.kind]
    calculator = yarvel.JacobianCalculator(robot, args.end, args.base)
    jacobian = calculator.compute(q, kind)
    names = [joint.get_name() for joint in chain.get_joints()]
    data = {
        "robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
        "kind": args.kind, "joint_names": names, "q": rounded(q),
        "jacobian": rounded(jacobian),
        "manipulability": calculator.get_manipulability(q, kind),
        "condition_number": calculator.get_condition_number(q, kind),
        "singular": bool(calculator.is_singular(q, SINGULARITY_THRESHOLD, kind)),
        "singularity_threshold": SINGULARITY_THRESHOLD,
    }  # fmt: skip
    if args.json:
        data["condition_number"] = finite_or_none(data["condition_number"])
        print_json(out, data)
        return
    console = make_console(out)
    frame = "base coordinates" if args.kind == "analytic" else f"the frame of '{args.end}'"
    print_titled(console, f"{args.kind} Jacobian of '{args.end}' ({chain_title(chain)}), "
                          f"twist in {frame}", matrix_table(jacobian, JACOBIAN_ROWS, names, 4))
    console.print(f"manipulability     {data['manipulability']:.6g}")
    console.print(f"condition number   {data['condition_number']:.6g}")
    verdict = "[bold red]singular[/]" if data["singular"] else "not singular"
    console.print(f"verdict            {verdict} (is_singular threshold "
                  f"{SINGULARITY_THRESHOLD:g})")


# --- ik ---------------------------------------------------------------------------


def single_target(args):
    """The target of --pose or --matrix as a (1, 4, 4) array."""
    try:
        if args.pose is not None:
            if not np.all(np.isfinite(args.pose)):
                raise InputError("--pose: the values must be finite")
            return _files.pose_matrix_from_rpy(args.pose)[np.newaxis]
        return _files.checked_pose_matrix(np.reshape(args.matrix, (4, 4)))[np.newaxis]
    except ValueError as error:
        raise InputError(f"--matrix: {error}") from None


def make_robust_solver(robot, args):
    solver = yarvel.RobustIKSolver(robot, args.end, args.base)
    if getattr(args, "time_budget", None) is not None:
        if args.time_budget < 0:
            raise InputError("--time-budget must not be negative")
        solver.time_budget = args.time_budget / 1000.0
    if getattr(args, "position_only", False):
        solver.set_position_only(True)
    return solver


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


def run_ik(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    targets = _files.read_targets(args.targets) if args.targets else single_target(args)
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
        table = _files.solutions_table(data["joint_names"], solved["solutions"],
                                       solved["converged"], solved["position_errors"],
                                       solved["orientation_errors"])  # fmt: skip
        _files.write_solutions(args.out, data["joint_names"], table)
    if args.json:
        print_json(out, data)
    else:
        print_ik(make_console(out), data, args.out)
    if data["failed"]:
        raise UnsolvedTargets()


# --- bench ------------------------------------------------------------------------


def bench_targets(robot, chain, count, seed):
    """`count` random joint vectors within the limits and their end poses."""
    lower, upper = sampling_ranges(chain)
    rng = np.random.default_rng(seed)
    configurations = rng.uniform(lower, upper, size=(count, len(lower)))
    fk = yarvel.ForwardKinematics(robot, chain.get_end_link(), chain.get_base_link())
    return [fk.compute(q) for q in configurations]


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
    targets = bench_targets(robot, chain, count, seed)
    guess = np.mean(sampling_ranges(chain), axis=0)
    sqp = yarvel.SQPIKSolver(robot, args.end, args.base)
    robust = make_robust_solver(robot, args)

    def solve_sqp(target, q0):
        result = sqp.solve(target, q0)
        return result.status.converged, result.solution

    def solve_robust(target, q0):
        result = robust.solve(target, q0)
        return result.converged, result.solution

    solvers = [("SQPIKSolver (defaults)", "sqp", solve_sqp), ("RobustIKSolver", "robust", solve_robust)]
    results = {}
    with library_warnings_muted(args), progress_bar(2 * count, "benchmark") as progress:
        for title, key, solve in solvers:
            task = progress.add_task(title, total=count)
            results[key] = {"title": title, **time_solver(solve, chain, targets, guess, progress, task)}
    return {"robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
            "dof": chain.get_num_joints(), "targets": count, "random_seed": seed,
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
    print_titled(console, f"IK on {data['targets']} random reachable targets of {data['robot']} "
                          f"({data['base']} -> {data['end']}, {data['dof']} DOF), "
                          "seed at the middle of the joint ranges", table)
    console.print("[dim]success: converged and inside the joint limits; times per target "
                  "around each call from Python[/]")


def run_bench(args, out):
    if args.n < 1:
        raise InputError("-n must be at least 1")
    robot = robot_of(args)
    data = run_benchmark(robot, args, args.n, args.random_seed)
    if args.json:
        print_json(out, data)
    else:
        print_bench(make_console(out), data)


# --- show -------------------------------------------------------------------------


def write_picture(robot, end, base, q_values, path):
    """Draws the robot at q into `path`; without an end link, every joint at zero."""
    from yarvel import _picture

    pyplot = _picture.load_pyplot()
    if pyplot is None:
        raise InputError(_picture.MISSING_MATPLOTLIB)
    if not end:
        if q_values is not None:
            raise UsageError("--q needs --end (the chain the values belong to)")
        end = base or robot.get_root_link()
    chain = open_chain(robot, end, base)
    q = joint_vector(q_values, chain)
    link_poses = yarvel.ForwardKinematics(robot, end, base).compute_all_link_transforms(q)
    image_format = pathlib.Path(path).suffix.lstrip(".").lower() or "png"
    with _files.atomic_output(path, "wb") as stream:
        _picture.draw_robot(pyplot, stream, image_format, robot, link_poses, end, q)
    return q


def run_show(args, out):
    robot = robot_of(args)
    write_picture(robot, args.end, args.base, args.q, args.output)
    if args.json:
        print_json(out, {"robot": robot.get_name(), "picture": str(args.output)})
    else:
        make_console(out).print(f"picture written to {args.output}")


# --- demo -------------------------------------------------------------------------


def run_demo(args, out):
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


# --- the parser -------------------------------------------------------------------


def name_value(text):
    """argparse type of --arg: NAME=VALUE as a (name, value) pair."""
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got '{text}'")
    return name, value


def add_robot_argument(parser):
    parser.add_argument("robot", metavar="ROBOT",
                        help="URDF or xacro file, or the name of a bundled robot "
                             f"({', '.join(bundled_robot_names()) or 'none installed'})")  # fmt: skip
    parser.add_argument("--arg", dest="xacro_args", action="append", type=name_value,
                        metavar="NAME=VALUE",
                        help="xacro argument (repeatable; xacro files only)")
    parser.add_argument("--package-dir", action="append", metavar="DIR|NAME=DIR",
                        help="where package:// and $(find NAME) look first: a folder of "
                             "packages, or the folder of package NAME (repeatable; then "
                             "ROS_PACKAGE_PATH and the folders above the robot file)")  # fmt: skip


def add_chain_arguments(parser, end_required=True):
    parser.add_argument("--end", required=end_required, metavar="LINK",
                        help="end link of the chain" + ("" if end_required else
                                                         " (needed with --q; its frame is drawn)"))
    parser.add_argument("--base", default="", metavar="LINK",
                        help="base link of the chain (default: the root link)")


def add_q_argument(parser):
    parser.add_argument("--q", nargs="+", type=float, metavar="V",
                        help="joint values of the chain, base side first, in rad or m "
                             "(default: all zero)")  # fmt: skip


def add_json_argument(parser):
    parser.add_argument("--json", action="store_true", help="print JSON instead of tables")


def subcommand(subparsers, name, help_text, examples):
    return subparsers.add_parser(
        name, help=help_text, description=help_text,
        epilog="examples:\n" + "\n".join(f"  {line}" for line in examples) + "\n\n" + EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )  # fmt: skip


def build_parser():
    parser = YarvelArgumentParser(
        prog="yarvel",
        description="Kinematics of URDF robot arms from the shell: inspect a robot, "
                    "forward kinematics, Jacobians, inverse kinematics, a benchmark and pictures.",
        epilog="Run 'yarvel COMMAND --help' for the options and examples of a command.\n\n"
               + EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )  # fmt: skip
    parser.add_argument("--version", action="version", version=f"yarvel {yarvel.__version__}")
    parser.add_argument("--log-level", choices=LOG_LEVELS, default=None,
                        help="level of the library's log lines, written to standard error "
                             "(default: warning)")  # fmt: skip
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    info = subcommand(subparsers, "info", "what is in a URDF: links, joints, chains",
                      ["yarvel info robots/arm7.urdf", "yarvel info arm6 --json",
                       "yarvel info arm.urdf.xacro --arg length=0.8 --package-dir ws/src"])
    add_robot_argument(info)
    add_json_argument(info)
    info.set_defaults(run=run_info)

    fk = subcommand(subparsers, "fk", "pose of a link at given joint values",
                    ["yarvel fk arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
                     "yarvel fk arm6 --end tool0 --all-links --json"])  # fmt: skip
    add_robot_argument(fk)
    add_chain_arguments(fk)
    add_q_argument(fk)
    fk.add_argument("--all-links", action="store_true", help="also the pose of every link")
    add_json_argument(fk)
    fk.set_defaults(run=run_fk)

    jacobian = subcommand(subparsers, "jacobian",
                          "the 6xN Jacobian, manipulability, condition number, singularity",
                          ["yarvel jacobian arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
                           "yarvel jacobian arm6 --end tool0 --kind geometric --json"])  # fmt: skip
    add_robot_argument(jacobian)
    add_chain_arguments(jacobian)
    add_q_argument(jacobian)
    jacobian.add_argument("--kind", choices=sorted(JACOBIAN_KINDS), default="analytic",
                          help="analytic: twist of the link origin in base coordinates; "
                               "geometric: in the link's own frame (default: analytic)")  # fmt: skip
    add_json_argument(jacobian)
    jacobian.set_defaults(run=run_jacobian)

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
    ik.set_defaults(run=run_ik)

    bench = subcommand(subparsers, "bench", "the IK benchmark on your robot: SQP vs robust",
                       ["yarvel bench arm7 --end tool", "yarvel bench my_arm.urdf --end tool0 -n 200 --json"])
    add_robot_argument(bench)
    add_chain_arguments(bench)
    bench.add_argument("-n", type=int, default=1000, help="number of targets (default: 1000)")
    bench.add_argument("--random-seed", type=int, default=0,
                       help="seed of the random joint vectors (default: 0)")
    bench.add_argument("--time-budget", type=float, metavar="MS",
                       help="robust solver's time budget per target in milliseconds")
    add_json_argument(bench)
    bench.set_defaults(run=run_bench, position_only=False)

    show = subcommand(subparsers, "show", "a picture of the robot: three views and 3-D",
                      ["yarvel show arm7 -o arm7.png", "yarvel show arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0 -o bent.png"])
    add_robot_argument(show)
    add_chain_arguments(show, end_required=False)
    add_q_argument(show)
    show.add_argument("-o", "--output", required=True, metavar="FILE",
                      help="picture file (PNG; the suffix picks the format)")
    add_json_argument(show)
    show.set_defaults(run=run_show)

    demo = subcommand(subparsers, "demo", "a tour on the bundled 7-joint arm",
                      ["yarvel demo", "yarvel demo -o arm7.png"])
    demo.add_argument("-n", type=int, default=1000, help="benchmark targets (default: 1000)")
    demo.add_argument("-o", "--output", metavar="FILE",
                      help="picture file (default: yarvel-demo-arm7.png in the temporary directory)")
    demo.set_defaults(run=run_demo)
    return parser


# --- main -------------------------------------------------------------------------


@contextlib.contextmanager
def library_log_on_stderr():
    """The library logs to file descriptor 1; the command's output should be clean
    (JSON especially). Descriptor 1 is pointed at standard error while the command
    runs, and the command writes to a stream on the original standard output."""
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(2, 1)
    out = os.fdopen(os.dup(saved), "w", encoding=sys.stdout.encoding or "utf-8",
                    errors="replace", closefd=True)  # fmt: skip
    original_stdout = sys.stdout
    sys.stdout = out
    try:
        yield out
    finally:
        with contextlib.suppress(OSError, ValueError):
            out.flush()
        sys.stdout = original_stdout
        os.dup2(saved, 1)
        os.close(saved)
        with contextlib.suppress(OSError, ValueError):
            out.close()


def fail(message, code):
    sys.stderr.write(f"yarvel: error: {message}\n")
    return code


def main(argv=None):
    """Runs the command; returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except UsageError as error:
        return fail(error, EXIT_USAGE)
    yarvel.set_log_level(args.log_level or "warning")
    try:
        with library_log_on_stderr() as out:
            args.run(args, out)
    except UsageError as error:
        return fail(error, EXIT_USAGE)
    except UnsolvedTargets:
        return EXIT_UNSOLVED
    except InputError as error:
        return fail(error, EXIT_INPUT_ERROR)
    except (ValueError, RuntimeError) as error:  # the library's own messages
        return fail(error, EXIT_INPUT_ERROR)
    except OSError as error:
        detail = f"{error.strerror}: {error.filename}" if error.filename else str(error)
        return fail(detail, EXIT_INPUT_ERROR)
    except KeyboardInterrupt:
        return fail("interrupted", 130)
    except Exception as error:  # noqa: BLE001 - never a traceback on the command line
        if args.log_level in ("trace", "debug"):
            raise
        return fail(f"internal error ({type(error).__name__}: {error}); "
                    "run with --log-level debug for the traceback", EXIT_INPUT_ERROR)  # fmt: skip
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
