"""yarvel info: what is in a URDF (links, joints, chains)."""

import os

from yarvel import _xacro
from yarvel.cli._errors import InputError
from yarvel.cli._output import (
    add_json_argument,
    make_console,
    print_json,
    print_rows,
    rounded,
    subcommand,
)
from yarvel.cli._robots import (
    add_robot_argument,
    check_package_dirs,
    leaf_chains,
    robot_of,
    walk_tree,
    xacro_errors_as_input_errors,
)


def add_parser(subparsers):
    info = subcommand(
        subparsers,
        "info",
        "what is in a URDF: links, joints, chains",
        [
            "yarvel info robots/arm7.urdf",
            "yarvel info arm6 --json",
            "yarvel info arm.urdf.xacro --arg length=0.8 --package-dir ws/src",
            "yarvel info arm.urdf.xacro --args",
        ],
    )
    add_robot_argument(info)
    info.add_argument(
        "--args",
        dest="list_args",
        action="store_true",
        help="list the arguments the xacro file declares, with their defaults",
    )
    add_json_argument(info)
    info.set_defaults(run=run)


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


# Guides are drawn this many levels deep; below, lines keep that indentation and
# say their depth, so a chain a thousand links long stays readable in 110 columns.
TREE_DRAWN_DEPTH = 16


def link_tree(robot):
    """The link tree as one rich Text: a line per link, children under their parent in
    file order, with the joint that carries each one."""
    from rich.text import Text

    root = robot.get_root_link()
    text = Text(root, style="bold")
    more_below = []  # per drawn level: whether later siblings still follow there
    for depth, joint, last in walk_tree(robot, root):
        del more_below[depth - 1 :]
        # A line below the drawn levels sits one level in from the deepest drawn one,
        # where a link of its depth would be drawn, so its label and column agree.
        guides = "".join("│   " if more else "    " for more in more_below[:TREE_DRAWN_DEPTH])
        if depth <= TREE_DRAWN_DEPTH:
            text.append("\n" + guides + ("└── " if last else "├── "))
        else:
            text.append("\n" + guides + "··· ")
            text.append(f"[depth {depth}] ", style="dim")
        more_below.append(not last)
        text.append(joint.get_child_link(), style="bold")
        text.append(f"  ({joint.get_name()}: {joint.get_type().name.lower()})", style="dim")
    return text


# Closed-form IK needs six joints; the structure is looked up on at most this many
# six-joint chains, each of which costs a KinematicChain of the whole robot.
STRUCTURE_CHAINS = 16


def chain_records(robot):
    """The root-to-leaf chains with their DOF, and for six-joint ones the axis
    structure that closed-form IK solves ('none' when it covers none)."""
    from yarvel import KinematicChain

    records = []
    looked_up = 0
    for leaf, dof in leaf_chains(robot):
        record = {"base": robot.get_root_link(), "end": leaf, "dof": dof}
        if dof == 6 and looked_up < STRUCTURE_CHAINS:
            looked_up += 1
            record["analytic_structure"] = KinematicChain(robot, leaf).analytic_structure
        records.append(record)
    return records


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
        "chains": chain_records(robot),
    }


def print_info(console, robot, data, short=False):
    console.print(
        f"[bold]{data['name']}[/]: {data['links']} links, {data['joints']} joints "
        f"({data['actuated_joints']} actuated, {data['fixed_joints']} fixed), root '{data['root']}'"
    )
    mimics = data["actuated_joints"] - data["dof"]
    if mimics:
        console.print(f"{data['dof']} DOF: {mimics} of the actuated joints mimic another")
    if not short:
        console.print(link_tree(robot), no_wrap=True, overflow="ignore", crop=False)
        rows = []
        for joint in data["actuated"]:

            def limit(key, joint=joint):
                return "-" if joint[key] is None else f"{joint[key]:.4g}"

            mimic = joint["mimic"]
            if mimic is None:
                follows = "-"
            elif (mimic["multiplier"], mimic["offset"]) == (1.0, 0.0):
                follows = mimic["joint"]
            else:
                follows = f"{mimic['multiplier']:.4g}*{mimic['joint']}{mimic['offset']:+.4g}"
            rows.append(
                (
                    joint["name"],
                    joint["type"],
                    f"{joint['parent']} -> {joint['child']}",
                    limit("lower"),
                    limit("upper"),
                    limit("velocity"),
                    follows,
                )
            )
        print_rows(
            console,
            "actuated joints",
            ("joint", "type", "parent -> child", "lower", "upper", "velocity", "mimics"),
            rows,
            right=("lower", "upper", "velocity"),
        )
    rows = [
        (chain["base"], chain["end"], str(chain["dof"]), chain.get("analytic_structure", "-"))
        for chain in data["chains"][: 3 if short else None]
    ]
    print_rows(
        console,
        "serial chains (root to each leaf link)",
        ("base", "end", "DOF", "closed-form IK"),
        rows,
        right=("DOF",),
    )


def print_xacro_arguments(args, out):
    """The declared arguments of the xacro file, with their defaults."""
    if not (args.xacro or _xacro.has_xacro_suffix(args.robot)):
        raise InputError(
            f"--args lists a xacro file's arguments; {args.robot} is read as URDF "
            "(add --xacro to expand it)"
        )
    if not os.path.isfile(args.robot):
        raise InputError(f"no such file: {args.robot}")
    check_package_dirs(args.package_dir)
    with xacro_errors_as_input_errors():
        declared = _xacro.xacro_arguments(args.robot, args.package_dir or None)
    if args.json:
        print_json(out, declared)
        return
    print_rows(
        make_console(out),
        f"xacro arguments of {args.robot}",
        ("argument", "default"),
        list(declared.items()),
    )


def run(args, out):
    if args.list_args:
        print_xacro_arguments(args, out)
        return
    robot = robot_of(args)
    data = info_data(robot)
    if args.json:
        print_json(out, data)
    else:
        print_info(make_console(out), robot, data)
