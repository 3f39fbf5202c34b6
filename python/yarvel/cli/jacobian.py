"""yarvel jacobian: the 6xN Jacobian, manipulability, condition number, singularity."""

import yarvel
from yarvel.cli._output import (
    add_json_argument,
    finite_or_none,
    make_console,
    matrix_table,
    print_json,
    print_titled,
    rounded,
    subcommand,
)
from yarvel.cli._robots import (
    add_chain_arguments,
    add_q_argument,
    add_robot_argument,
    chain_title,
    joint_vector,
    open_chain,
    robot_of,
)

JACOBIAN_KINDS = {
    "analytic": yarvel.JacobianType.Analytic,
    "geometric": yarvel.JacobianType.Geometric,
}
JACOBIAN_ROWS = ["vx", "vy", "vz", "wx", "wy", "wz"]
SINGULARITY_THRESHOLD = 1e-6


def add_parser(subparsers):
    jacobian = subcommand(
        subparsers,
        "jacobian",
        "the 6xN Jacobian, manipulability, condition number, singularity",
        [
            "yarvel jacobian arm7 --end tool --q 0 0.3 0 1.2 0 1.5 0",
            "yarvel jacobian arm6 --end tool0 --kind geometric --json",
        ],
    )
    add_robot_argument(jacobian)
    add_chain_arguments(jacobian)
    add_q_argument(jacobian)
    jacobian.add_argument(
        "--kind",
        choices=sorted(JACOBIAN_KINDS),
        default="analytic",
        help="analytic: twist of the link origin in base coordinates; "
        "geometric: in the link's own frame (default: analytic)",
    )
    add_json_argument(jacobian)
    jacobian.set_defaults(run=run)


def run(args, out):
    robot = robot_of(args)
    chain = open_chain(robot, args.end, args.base)
    q = joint_vector(args.q, chain)
    kind = JACOBIAN_KINDS[args.kind]
    calculator = yarvel.JacobianCalculator(robot, args.end, args.base)
    jacobian = calculator.compute(q, kind)
    names = list(chain.get_joint_names())
    # fmt: off
    data = {
        "robot": robot.get_name(), "base": chain.get_base_link(), "end": args.end,
        "kind": args.kind, "joint_names": names, "q": rounded(q),
        "jacobian": rounded(jacobian),
        "manipulability": calculator.get_manipulability(q, kind),
        "condition_number": calculator.get_condition_number(q, kind),
        "singular": bool(calculator.is_singular(q, SINGULARITY_THRESHOLD, kind)),
        "singularity_threshold": SINGULARITY_THRESHOLD,
    }
    # fmt: on
    if args.json:
        data["condition_number"] = finite_or_none(data["condition_number"])
        print_json(out, data)
        return
    console = make_console(out)
    frame = "base coordinates" if args.kind == "analytic" else f"the frame of '{args.end}'"
    print_titled(
        console,
        f"{args.kind} Jacobian of '{args.end}' ({chain_title(chain)}), twist in {frame}",
        matrix_table(jacobian, JACOBIAN_ROWS, names, 4),
    )
    console.print(f"manipulability     {data['manipulability']:.6g}")
    console.print(f"condition number   {data['condition_number']:.6g}")
    verdict = "[bold red]singular[/]" if data["singular"] else "not singular"
    console.print(f"verdict            {verdict} (is_singular threshold {SINGULARITY_THRESHOLD:g})")
