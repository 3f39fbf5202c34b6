"""yarvel ik --all: every solution of one target, nearest the guess first."""

import numpy as np

from yarvel.cli._errors import InputError, UnsolvedTargets, UsageError
from yarvel.cli._output import fmt, make_console, print_json, print_titled, rounded

# Options of ik that choose or shape one solution, which --all does not take.
# fmt: off
ONE_SOLUTION_OPTIONS = {
    "targets": "--targets", "trajectory": "--trajectory", "out": "--out", "ray": "--ray",
    "collision_free": "--collision-free", "position_only": "--position-only",
    "tolerances": "--tolerances", "free_axis": "--free-axis", "distance": "--distance",
    "mode": "--mode", "seeds": "--seeds",
}
# fmt: on


def add_arguments(parser):
    parser.add_argument(
        "--all",
        action="store_true",
        dest="all_solutions",
        help="every solution of the one target (--pose or --matrix), nearest the "
        "guess first: in closed form where the chain's axes decompose, else "
        "from --starts random-start searches (with an estimate of the chance "
        "that one more would find another)",
    )
    parser.add_argument(
        "--starts",
        type=int,
        default=None,
        metavar="N",
        help="with --all on a chain without a closed form: random starts (default 64)",
    )


def check_arguments(args):
    """Refuses the options that --all cannot honour, and --starts without --all."""
    if not args.all_solutions:
        if args.starts is not None:
            raise UsageError("--starts needs --all")
        return
    for field, flag in ONE_SOLUTION_OPTIONS.items():
        if getattr(args, field, None):
            raise UsageError(f"--all solves one target for every solution; it does not take {flag}")
    if args.starts is not None and args.starts < 1:
        raise InputError("--starts must be 1 or more")


def run_all(args, out, robot, chain, target, guess):
    """Prints every solution of `target` (a 4x4 matrix) as a table or JSON."""
    from yarvel import AnalyticIKSolver

    solver = AnalyticIKSolver(robot, chain.get_end_link(), chain.get_base_link())
    starts = 64 if args.starts is None else args.starts
    found = solver.solve_all(target, guess, starts=starts)
    solutions = found.solutions
    distances = np.linalg.norm(solutions - guess, axis=1) if len(solutions) else np.empty(0)
    # fmt: off
    data = {
        "base": chain.get_base_link(), "end": chain.get_end_link(),
        "joint_names": [joint.get_name() for joint in chain.get_joints()],
        "structure": solver.structure, "closed_form": found.closed_form,
        "count": len(solutions),
    }
    # fmt: on
    if not found.closed_form:
        data["starts"] = found.starts
        data["unseen_chance"] = found.unseen_chance
    if args.json:
        data["solutions"] = [rounded(solution, 12) for solution in solutions]
        data["distances"] = rounded(distances, 12)
        print_json(out, data)
    else:
        print_all(make_console(out), data, solutions, distances)
    if not len(solutions):
        raise UnsolvedTargets()


def print_all(console, data, solutions, distances):
    from rich.table import Table

    if data["closed_form"]:
        how = f"closed form, {data['structure']}"
    else:
        how = (
            f"{data['starts']} random starts; chance that another would find a new one "
            f"~{data['unseen_chance']:.2f}"
        )
    console.print(f"{data['count']} solution(s) ({how})")
    if not data["count"]:
        return
    table = Table()
    table.add_column("#", justify="right")
    table.add_column("distance", justify="right")
    for name in data["joint_names"]:
        table.add_column(name, justify="right")
    for index, (solution, distance) in enumerate(zip(solutions, distances, strict=True)):
        table.add_row(str(index), fmt(distance, 4), *(fmt(value) for value in solution))
    print_titled(
        console, f"solutions ({data['base']} -> {data['end']}), nearest the guess first", table
    )
