"""Robots and chains of the command line: loading, links, joint vectors, limits."""

import argparse
import contextlib
import io
import os
import sys
import warnings

import numpy as np

import yarvel
from yarvel import _loading, _xacro
from yarvel.cli._errors import InputError

BUNDLED_ROBOTS_DIR = _loading.BUNDLED_ROBOTS_DIR
bundled_robot_names = _loading.bundled_robot_names


def parse_error_cause(message):
    """The reader's message without its generic prefixes, e.g. "line 3: ..." or the
    cause of a failed validation ("Duplicate link name 'l2'")."""
    for kind in ("URDF", "MJCF"):
        for prefix in (f"{kind} parse error: Robot validation failed: ", f"{kind} parse error: "):
            if message.startswith(prefix):
                return message[len(prefix) :]
        if message.startswith(f"{kind} parse error at line "):
            return message.replace(f"{kind} parse error at line ", "line ", 1)
    return message


def load_robot(text, mappings=None, package_dirs=None, xacro=False):
    """The robot of yarvel.load_robot (a URDF, MJCF or xacro file, a bundled robot's
    name), or of the URDF or MJCF text on standard input for "-"; its errors become
    one line that names the file as given. Warnings met on the way are printed on
    standard error."""
    if text == "-":
        if mappings or xacro:
            raise InputError(
                f"{'--xacro' if xacro else '--arg'} is for xacro files; "
                "standard input is read as plain URDF"
            )
        description = sys.stdin.read()
        if _xacro.holds_unexpanded_xacro(io.BytesIO(description.encode("utf-8"))):
            raise InputError(
                _xacro.unexpanded_message("<stdin>", "save it to a file and pass that with --xacro")
            )
        try:
            return _loading.robot_from_text(description)
        except RuntimeError as error:
            raise InputError(f"<stdin>: {parse_error_cause(str(error))}") from None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            return yarvel.load_robot(
                text, mappings=mappings or None, package_dirs=package_dirs or None, xacro=xacro
            )
        except (FileNotFoundError, IsADirectoryError) as error:
            raise InputError(error.strerror) from None
        except _xacro.UnexpandedXacroError:
            raise InputError(_xacro.unexpanded_message(text, "add --xacro")) from None
        except _xacro.XacroMissingError as error:
            raise InputError(str(error)) from None
        except ValueError as error:
            raise InputError(str(error).replace("xacro arguments are", "--arg is", 1)) from None
        except RuntimeError as error:
            raise InputError(f"{text}: {parse_error_cause(str(error))}") from None
        finally:
            for warning in caught:
                sys.stderr.write(f"yarvel: warning: {warning.message}\n")


@contextlib.contextmanager
def xacro_errors_as_input_errors():
    """The expansion's errors as one-line command errors."""
    try:
        yield
    except (_xacro.XacroMissingError, _xacro.UnknownXacroArgumentError, RuntimeError) as error:
        raise InputError(str(error)) from None


def robot_of(args):
    """The robot named on the command line, with its xacro arguments and package folders;
    it remembers them (and --strict-meshes) for whatever loads its meshes later."""
    check_package_dirs(args.package_dir)
    robot = load_robot(
        args.robot, dict(args.xacro_args or []), args.package_dir, getattr(args, "xacro", False)
    )
    robot.strict_meshes = getattr(args, "strict_meshes", False)
    return robot


def check_package_dirs(entries):
    """Each --package-dir DIR or NAME=DIR names a folder: a typo there would
    otherwise show only later, as a mesh or an include not found."""
    for entry in entries or ():
        folder = entry.split("=", 1)[1] if "=" in entry else entry
        if not (os.path.isdir(entry) or os.path.isdir(folder)):
            raise InputError(f"--package-dir {entry}: no such folder: {folder}")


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
    q = np.array(values, dtype=float)
    if not np.all(np.isfinite(q)):
        # The kinematics would carry a NaN through to every number printed.
        index = int(np.flatnonzero(~np.isfinite(q))[0])
        raise InputError(
            f"{option}: joint values must be finite; "
            f"'{chain.get_joint_names()[index]}' is {q[index]}"
        )
    return q


def sampling_ranges(chain):
    """(lower, upper) per chain joint: yarvel.joint_ranges, the library's one range rule."""
    ranges = yarvel.joint_ranges(chain)
    return ranges[:, 0].copy(), ranges[:, 1].copy()


def inside_limits(chain, q, slack=1e-9):
    """True when every entry of `q` is within the chain's bounds for it."""
    limits = chain.get_joint_limits()
    q = np.asarray(q, dtype=float)
    return bool(np.all((limits[:, 0] - slack <= q) & (q <= limits[:, 1] + slack)))


def walk_tree(robot, top):
    """(depth, joint, is_last_child) for every joint below link `top`, depth first, the
    children of a link in file order; depth 1 for the joints of `top` itself.

    An explicit stack instead of recursion: a chain a thousand links deep is a
    robot like any other, and Python's recursion limit is no limit of the URDF."""
    seen = {top}
    stack = []

    def push_children(depth, link):
        children = robot.get_child_joints(link)
        for index in range(len(children) - 1, -1, -1):
            stack.append((depth, children[index], index == len(children) - 1))

    push_children(1, top)
    while stack:
        depth, joint, last = stack.pop()
        child = joint.get_child_link()
        if child in seen:  # a robot built in code may hold a cycle; a file cannot
            continue
        seen.add(child)
        yield depth, joint, last
        push_children(depth + 1, child)


def value_source(robot, joint, sources):
    """The name of the joint whose value moves `joint`: itself, or the joint at the end of
    its chain of mimics. `sources` caches the answers by joint name."""
    name = joint.get_name()
    if name not in sources:
        current, visited = joint, {name}
        while current.get_mimic() is not None:
            followed = robot.get_joint(current.get_mimic().joint)
            if followed is None or followed.get_name() in visited:
                break  # the reader refuses both; a robot built in code may not
            current = followed
            visited.add(current.get_name())
        sources[name] = current.get_name()
    return sources[name]


# Joint-vector entries of the joint types that take more than one (KinematicChain).
ENTRY_COUNTS = {yarvel.Planar: 3, yarvel.Floating: 6}


def entry_count(joint):
    return ENTRY_COUNTS.get(joint.get_type(), 1)


def leaf_chains(robot):
    """(leaf link, DOF) for the chain from the root to every leaf link, most DOF first.

    One walk of the tree: the DOF of a chain is the number of distinct joints whose
    values move the actuated joints on its path (a mimic counts its source), kept up
    to date as the walk goes down and back up, instead of a KinematicChain per leaf,
    which costs the whole robot each and made wide trees quadratic."""
    sources, uses, path, leaves = {}, {}, [], {}
    dof = 0
    for depth, joint, _ in walk_tree(robot, robot.get_root_link()):
        while len(path) >= depth:  # back up to this joint's parent link
            source = path.pop()
            if source is not None:
                uses[source] -= 1
                dof -= entry_count(robot.get_joint(source)) if uses[source] == 0 else 0
        source = value_source(robot, joint, sources) if joint.is_actuated() else None
        path.append(source)
        if source is not None:
            uses[source] = uses.get(source, 0) + 1
            dof += entry_count(robot.get_joint(source)) if uses[source] == 1 else 0
        child = joint.get_child_link()
        if not robot.get_child_joints(child):
            leaves[child] = dof
    chains = [
        (link.get_name(), leaves[link.get_name()])
        for link in robot.get_links()
        if link.get_name() in leaves
    ]
    return sorted(chains, key=lambda item: -item[1])


def make_robust_solver(robot, args):
    solver = yarvel.RobustIKSolver(robot, args.end, args.base)
    if getattr(args, "time_budget", None) is not None:
        if args.time_budget < 0:
            raise InputError("--time-budget must not be negative")
        solver.time_budget = args.time_budget / 1000.0
    if getattr(args, "position_only", False):
        solver.set_position_only(True)
    if getattr(args, "path_tracks", None) is not None:
        if args.path_tracks < 1:
            raise InputError("--path-tracks must be at least 1")
        solver.path_tracks = args.path_tracks
    return solver


# --- arguments --------------------------------------------------------------------


def add_path_tracks_argument(parser):
    parser.add_argument(
        "--path-tracks",
        type=int,
        metavar="K",
        help="solutions a path follows at once on a redundant arm (default 1); "
        "16-32 avoid nearly every jump, at that many times the time",
    )


def name_value(text):
    """argparse type of --arg: NAME=VALUE as a (name, value) pair."""
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got '{text}'")
    return name, value


def add_robot_argument(parser):
    parser.add_argument(
        "robot",
        metavar="ROBOT",
        help="URDF or xacro file, or the name of a bundled robot "
        f"({', '.join(bundled_robot_names()) or 'none installed'})",
    )
    add_xacro_arguments(parser)
    parser.add_argument(
        "--xacro",
        action="store_true",
        help="expand the robot file with xacro although its name does not end "
        "in .xacro (a xacro file is a program: only files you trust)",
    )
    parser.add_argument(
        "--strict-meshes",
        action="store_true",
        help="a mesh file that cannot be found or read is an error (default: a "
        "warning; the link is drawn as a stick and left out of collision "
        "checks)",
    )


def add_xacro_arguments(parser):
    """--arg NAME=VALUE and --package-dir: a xacro file's arguments and where its
    package look-ups (and the robot's meshes) are found."""
    parser.add_argument(
        "--arg",
        dest="xacro_args",
        action="append",
        type=name_value,
        metavar="NAME=VALUE",
        help="xacro argument (repeatable; xacro files only; a name the file "
        "does not declare is an error)",
    )
    parser.add_argument(
        "--package-dir",
        action="append",
        metavar="DIR|NAME=DIR",
        help="where package:// and $(find NAME) look first: a folder of "
        "packages, or the folder of package NAME (repeatable; then "
        "ROS_PACKAGE_PATH and the folders above the robot file)",
    )


def add_chain_arguments(parser, end_required=True):
    parser.add_argument(
        "--end",
        required=end_required,
        metavar="LINK",
        help="end link of the chain"
        + ("" if end_required else " (needed with --q; its frame is drawn)"),
    )
    parser.add_argument(
        "--base", default="", metavar="LINK", help="base link of the chain (default: the root link)"
    )


def add_q_argument(parser):
    parser.add_argument(
        "--q",
        nargs="+",
        type=float,
        metavar="V",
        help="joint values of the chain, base side first, in rad or m (default: all zero)",
    )
