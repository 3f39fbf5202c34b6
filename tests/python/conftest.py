"""Shared fixtures and helpers for the yarvel Python tests.

The tests import the installed package (`pip install .`), never the build tree.
"""

import json
import pathlib
import signal
import struct
import subprocess
import sys

import numpy as np
import pytest

import yarvel
from yarvel import cli as yarvel_cli

ROBOTS_DIR = pathlib.Path(__file__).resolve().parents[2] / "robots"

# File name -> (base link, end link, DOF of that chain).
EXAMPLE_ROBOTS = {
    "arm7.urdf": ("base_link", "tool", 7),
    "arm6.urdf": ("base_link", "tool0", 6),
    "planar2.urdf": ("base", "tip", 2),
}


def robot_path(name):
    return str(ROBOTS_DIR / name)


@pytest.fixture
def planar2():
    return yarvel.Robot.from_urdf_file(robot_path("planar2.urdf"))


@pytest.fixture
def arm7():
    return yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))


def make_joint(name, joint_type, parent, child, xyz=(0.0, 0.0, 0.0), limits=None):
    joint = yarvel.Joint(name, joint_type)
    joint.set_parent_link(parent)
    joint.set_child_link(child)
    joint.set_origin(yarvel.Transform.from_position_rpy(np.array(xyz, float), np.zeros(3)))
    if limits is not None:
        joint_limits = yarvel.JointLimits()
        joint_limits.lower, joint_limits.upper = limits
        joint.set_limits(joint_limits)
    return joint


def make_robot(joint_descriptions):
    """A serial robot built in code: joint i connects link i to link i+1.

    `joint_descriptions` is a list of (name, type, limits or None); every joint sits
    0.5 m along X from its parent.
    """
    robot = yarvel.Robot("built")
    for index in range(len(joint_descriptions) + 1):
        robot.add_link(yarvel.Link(f"l{index}"))
    for index, (name, joint_type, limits) in enumerate(joint_descriptions):
        robot.add_joint(
            make_joint(name, joint_type, f"l{index}", f"l{index + 1}", (0.5, 0, 0), limits)
        )
    robot.set_root_link("l0")
    return robot


def random_configuration(chain, rng, margin=0.1):
    """Joint values drawn inside the limits of the chain's joints (within
    +/- pi for joints without limits), `margin` away from each limit."""
    limits = chain.get_joint_limits()
    lower = np.maximum(limits[:, 0], -np.pi)
    upper = np.minimum(limits[:, 1], np.pi)
    return rng.uniform(lower + margin, upper - margin)


def _vee(skew):
    return 0.5 * np.array(
        [skew[2, 1] - skew[1, 2], skew[0, 2] - skew[2, 0], skew[1, 0] - skew[0, 1]]
    )


def numeric_jacobian(fk, q, jacobian_type, target_link="", step=1e-6):
    """Central differences of forward kinematics: linear velocity from the
    position, angular velocity from dR R^T, both in base coordinates; the
    Geometric kind re-expresses them in the target link's frame."""

    def pose(values):
        if target_link:
            return fk.compute_to_link(values, target_link)
        return fk.compute(values)

    rotation = pose(q).rotation()
    columns = []
    for i in range(len(q)):
        offset = np.zeros(len(q))
        offset[i] = step
        plus, minus = pose(q + offset), pose(q - offset)
        linear = (plus.translation() - minus.translation()) / (2 * step)
        rotation_rate = (plus.rotation() - minus.rotation()) / (2 * step)
        angular = _vee(rotation_rate @ rotation.T)
        columns.append(np.concatenate([linear, angular]))
    jacobian = np.array(columns).T.reshape(6, len(q))
    if jacobian_type == yarvel.JacobianType.Geometric:
        jacobian = np.vstack([rotation.T @ jacobian[:3], rotation.T @ jacobian[3:]])
    return jacobian


# --- the command line -------------------------------------------------------------
#
# Most command-line cases call the command's main() in this process and capture
# file descriptors 1 and 2, which is where a separate process would write: the
# command points descriptor 1 at standard error while it runs (for the library's
# log lines) and prints its output to a stream on the original descriptor 1. A few
# cases start the installed ``yarvel`` executable and ``python -m yarvel``, so that
# the entry points, the exit status and the output of a real process stay covered.

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"


VENDOR = str(DATA_DIR / "vendor_arm.urdf")


YARVEL = pathlib.Path(sys.executable).with_name("yarvel")


ARM7_Q = ["0", "0.3", "0", "1.2", "0", "1.5", "0"]


VENDOR_Q = ["0", "-1", "1", "0", "0.5", "0"]

needs_robust_solver = pytest.mark.skipif(
    not hasattr(yarvel, "RobustIKSolver"), reason="the robust IK solver is not in this build"
)


def checked(process, check_code):
    assert "Traceback" not in process.stderr, process.stderr
    if check_code is not None:
        assert process.returncode == check_code, process.stderr
    return process


def default_sigint():
    """In a child process before it runs: Ctrl-C's default action, which a child inherits
    ignored when pytest itself runs with SIGINT ignored (a background job, some CI)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_process(*command, check_code=0):
    """`command` as a separate process."""
    process = subprocess.run(
        [str(part) for part in command], capture_output=True, text=True, timeout=120
    )
    return checked(process, check_code)


class InProcessCommand:
    """Runs the command's main() here, as the installed executable would run it."""

    def __init__(self, capfd):
        self.capfd = capfd

    def run(self, *args, check_code=0):
        argv = [str(arg) for arg in args]
        self.capfd.readouterr()  # only what this run writes
        log_level = yarvel.get_log_level()
        try:
            code = yarvel_cli.main(argv)
        except SystemExit as exit_request:  # --help and --version end through argparse
            code = 0 if exit_request.code is None else exit_request.code
        finally:
            yarvel.set_log_level(log_level)  # the command sets the library's level
        out, err = self.capfd.readouterr()
        return checked(subprocess.CompletedProcess(["yarvel", *argv], code, out, err), check_code)

    def run_json(self, *args, check_code=0):
        return json.loads(self.run(*args, "--json", check_code=check_code).stdout)


@pytest.fixture
def cli(capfd):
    return InProcessCommand(capfd)


def pose_of(robot_file, end, q):
    return yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(robot_file), end).compute(
        np.asarray(q, float)
    )


def png_size(path):
    header = pathlib.Path(path).read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", header[16:24])


def error_cases(cases):
    """Parametrizes a test over a table of (arguments, exit status, text of the error line)."""
    return pytest.mark.parametrize(
        "args, code, text", cases, ids=[" ".join(case[0])[:50] for case in cases]
    )


def check_error_case(cli, folder, args, code, text):
    """The command, with `{tmp}` in its arguments and in `text` standing for `folder`,
    fails with exit status `code` and one error line containing `text`."""
    args = [arg.replace("{tmp}", str(folder)) for arg in args]
    assert_one_line_error(cli.run(*args, check_code=code), text.replace("{tmp}", str(folder)))


def assert_one_line_error(process, text):
    """The command failed with one line `yarvel: error: ...` containing `text` (after
    any warnings the library logged on the way, such as pairs always in contact)."""
    lines = [
        line
        for line in process.stderr.splitlines(keepends=True)
        if not line.startswith("yarvel: warning: ")
    ]
    assert len(lines) == 1 and lines[0].startswith("yarvel: error: "), process.stderr
    assert lines[0].endswith("\n")
    assert text in lines[0]
    assert process.stdout == ""


def write_urdf(path, name, joints):
    """A URDF file of `joints`, each (name, type, parent, child, extra XML such as a
    <limit> or <mimic>), its links in the order the joints first name them."""
    links = []
    for _, _, parent, child, _ in joints:
        links += [link for link in (parent, child) if link not in links]
    body = "".join(f"<link name='{link}'/>" for link in links)
    for joint, kind, parent, child, extra in joints:
        body += (
            f"<joint name='{joint}' type='{kind}'><parent link='{parent}'/>"
            f"<child link='{child}'/><origin xyz='0 0 0.1'/><axis xyz='0 0 1'/>{extra}"
            "</joint>"
        )
    pathlib.Path(path).write_text(f"<robot name='{name}'>{body}</robot>")
    return str(path)


def limit(lower, upper):
    return f"<limit lower='{lower}' upper='{upper}' effort='1' velocity='1'/>"


# Children listed out of alphabetical order, and a subtree under the first child:
# tree order is root, b, z, c, a (alphabetical would put a first; breadth first, a
# before z).
BRANCHED = [
    ("jb", "revolute", "root", "b", limit(-1, 1)),
    ("ja", "fixed", "root", "a", ""),
    ("jz", "revolute", "b", "z", limit(-1, 1)),
    ("jc", "continuous", "b", "c", ""),
]
BRANCHED_ORDER = ["root", "b", "z", "c", "a"]
