"""The yarvel command against the installed package.

Most cases call the command's main() in this process and capture file
descriptors 1 and 2, which is where a separate process would write: the command
points descriptor 1 at standard error while it runs (for the library's log
lines) and prints its output to a stream on the original descriptor 1. A few
cases start the installed ``yarvel`` executable and ``python -m yarvel``, so
that the entry points, the exit status and the output of a real process stay
covered.
"""

import json
import math
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import yarvel
from conftest import robot_path
from yarvel import cli as yarvel_cli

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


def run_process(*command, check_code=0):
    """`command` as a separate process."""
    process = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                             timeout=120)  # fmt: skip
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


# --- main paths -----------------------------------------------------------------


def test_version_and_help_list_commands_and_exit_codes(cli):
    assert cli.run("--version").stdout.strip() == f"yarvel {yarvel.__version__}"
    help_text = cli.run("--help").stdout
    for word in ("info", "fk", "jacobian", "ik", "bench", "show", "demo", "exit status"):
        assert word in help_text
    assert "3  ik: some targets were left unsolved" in cli.run("ik", "--help").stdout


@pytest.mark.parametrize("command", [[YARVEL], [sys.executable, "-m", "yarvel"]],
                         ids=["executable", "python -m"])  # fmt: skip
def test_the_installed_entry_points_report_the_version(command):
    assert run_process(*command, "--version").stdout.strip() == f"yarvel {yarvel.__version__}"


@pytest.mark.xfail(strict=True, reason="the library logs through Python's logging now; the command "
                   "shows its records once it installs a logging handler for --log-level")
def test_a_separate_process_writes_clean_output_and_log_lines_apart():
    chatty = run_process(YARVEL, "--log-level", "info", "fk", "planar2", "--end", "tip", "--json")
    assert "[yarvel] [info] Parsing URDF file" in chatty.stderr
    assert json.loads(chatty.stdout)["end"] == "tip"  # standard output stays clean JSON


@pytest.mark.parametrize(
    "args, code, text",
    [
        (["fk", "arm7", "--end", "nowhere"], 1, "unknown end link 'nowhere'"),
        (["fk", "arm7"], 2, "required: --end"),
    ],
)
def test_a_separate_process_exits_with_the_status_and_one_line(args, code, text):
    process = run_process(YARVEL, *args, check_code=code)
    assert process.stderr.startswith("yarvel: error: ") and text in process.stderr
    assert process.stderr.count("\n") == 1 and process.stdout == ""


@pytest.mark.parametrize(
    "robot, dof, chain_end, chain_dof",
    [
        ("arm7", 9, "tool", 7),
        (robot_path("arm6.urdf"), 6, "tool0", 6),
        (VENDOR, 8, "gripper_tcp", 6),
    ],
)
def test_info_reports_counts_joints_and_chains(cli, robot, dof, chain_end, chain_dof):
    data = cli.run_json("info", robot)
    assert data["actuated_joints"] == dof == len(data["actuated"])
    assert data["links"] == data["joints"] + 1
    chains = {chain["end"]: chain["dof"] for chain in data["chains"]}
    assert chains[chain_end] == chain_dof
    text = cli.run("info", robot).stdout
    assert data["name"] in text and chain_end in text


def test_info_of_the_vendor_robot_lists_its_fixed_frames_and_gripper(cli):
    data = cli.run_json("info", VENDOR)
    assert data["root"] == "world"
    assert {"camera_optical_frame", "gripper_left_finger_link", "base"} <= {
        chain["end"] for chain in data["chains"]
    }
    finger = next(joint for joint in data["actuated"] if joint["name"] == "gripper_finger_joint")
    assert (finger["type"], finger["lower"], finger["upper"]) == ("Prismatic", 0.0, 0.04)


@pytest.mark.parametrize(
    "q, position, yaw",
    [
        ([0, 0], [2, 0, 0], 0),
        ([math.pi / 2, 0], [0, 2, 0], math.pi / 2),
        ([0, math.pi / 2], [1, 1, 0], math.pi / 2),
    ],
)
def test_fk_pose_of_the_planar_arm(cli, q, position, yaw):
    data = cli.run_json("fk", "planar2", "--end", "tip", "--q", *q)
    np.testing.assert_allclose(data["position"], position, atol=1e-9)
    np.testing.assert_allclose(data["rpy"], [0, 0, yaw], atol=1e-9)
    np.testing.assert_allclose(data["quaternion_xyzw"],
                               [0, 0, math.sin(yaw / 2), math.cos(yaw / 2)], atol=1e-9)  # fmt: skip
    matrix = np.array(data["matrix"])
    np.testing.assert_allclose(matrix[:3, 3], position, atol=1e-9)


@pytest.mark.parametrize(
    "robot, end, base, q",
    [
        ("arm7", "tool", "", ARM7_Q),
        (VENDOR, "tool0", "", VENDOR_Q),
        (VENDOR, "camera_optical_frame", "base_link", VENDOR_Q),
    ],
)
def test_fk_agrees_with_the_library_and_lists_every_link(cli, robot, end, base, q):
    args = ["fk", robot, "--end", end, "--q", *q] + (["--base", base] if base else [])
    data = cli.run_json(*args, "--all-links")
    fk = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(str(robot_path("arm7.urdf"))
                                                              if robot == "arm7" else robot),
                                  end, base)  # fmt: skip
    expected = fk.compute(np.array(q, float)).as_matrix()
    np.testing.assert_allclose(data["matrix"], expected, atol=1e-9)
    assert set(data["links"]) == set(fk.compute_all_link_transforms(np.array(q, float)))
    text = cli.run(*args, "--all-links").stdout
    assert f"pose of '{end}'" in text and "every link below the base" in text


def test_jacobian_of_the_planar_arm_and_its_measures(cli):
    data = cli.run_json("jacobian", "planar2", "--end", "tip", "--q", "0", "0")
    jacobian = np.array(data["jacobian"])
    assert jacobian.shape == (6, 2)
    np.testing.assert_allclose(jacobian[1], [2, 1], atol=1e-9)  # vy
    np.testing.assert_allclose(jacobian[5], [1, 1], atol=1e-9)  # wz
    assert data["manipulability"] == pytest.approx(1.0)
    assert data["singular"] is False


@pytest.mark.parametrize("kind", ["analytic", "geometric"])
def test_jacobian_kinds_on_the_vendor_robot(cli, kind):
    args = ["jacobian", VENDOR, "--end", "gripper_tcp", "--q", *VENDOR_Q, "--kind", kind]
    data = cli.run_json(*args)
    calculator = yarvel.JacobianCalculator(yarvel.Robot.from_urdf_file(VENDOR), "gripper_tcp")
    kind_enum = yarvel.JacobianType.Analytic if kind == "analytic" else yarvel.JacobianType.Geometric
    np.testing.assert_allclose(data["jacobian"],
                               calculator.compute(np.array(VENDOR_Q, float), kind_enum), atol=1e-9)  # fmt: skip
    assert "verdict" in cli.run(*args).stdout


def test_jacobian_at_a_singularity_reports_it(cli):
    data = cli.run_json("jacobian", "arm7", "--end", "tool")  # zero: the arm stands upright
    assert data["singular"] is True
    assert data["condition_number"] is None or data["condition_number"] > 1e6


def png_size(path):
    header = pathlib.Path(path).read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", header[16:24])


@pytest.mark.parametrize(
    "robot, extra",
    [
        ("arm7", []),
        ("arm7", ["--end", "tool", "--q", *ARM7_Q]),
        (VENDOR, ["--end", "gripper_tcp", "--base", "base_link", "--q", *VENDOR_Q]),
    ],
)
def test_show_writes_a_png_of_the_expected_size(cli, tmp_path, robot, extra):
    picture = tmp_path / "robot.png"
    process = cli.run("show", robot, *extra, "-o", picture)
    assert str(picture) in process.stdout
    assert png_size(picture) == (1200, 900)
    assert [path.name for path in tmp_path.iterdir()] == ["robot.png"]


def test_show_without_matplotlib_says_so_in_one_line(cli, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes `import matplotlib` fail
    process = cli.run("show", "arm7", "-o", tmp_path / "x.png", check_code=1)
    assert process.returncode == 1
    assert process.stderr == "yarvel: error: the picture needs matplotlib: pip install 'yarvel[plot]'\n"
    assert not (tmp_path / "x.png").exists()


@pytest.mark.xfail(strict=True, reason="the library logs through Python's logging now; the command "
                   "shows its records once it installs a logging handler for --log-level")
def test_library_log_lines_go_to_stderr_only_when_asked(cli):
    quiet = cli.run("fk", "planar2", "--end", "tip", "--json")
    assert quiet.stderr == ""
    chatty = cli.run("--log-level", "info", "fk", "planar2", "--end", "tip", "--json")
    assert "[yarvel] [info] Parsing URDF file" in chatty.stderr
    assert json.loads(chatty.stdout)["end"] == "tip"  # standard output stays clean JSON


# --- ik and bench -----------------------------------------------------------------


def write_targets_csv(path, poses, header=True):
    rows = ["x,y,z,roll,pitch,yaw"] if header else []
    for pose in poses:
        position, rpy = pose.as_position_rpy()
        rows.append(",".join(repr(float(v)) for v in [*position, *rpy]))
    path.write_text("\n".join(rows) + "\n")


def read_solutions_csv(path):
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    rows = [dict(zip(header, line.split(","))) for line in lines[1:]]
    joints = header[4:]
    return rows, [np.array([float(row[name]) for name in joints]) for row in rows]


# Inside arm7's joint limits, so that each pose is reachable and a path can start there.
REACHABLE_Q = [
    [0.1, 0.2, -0.1, 1.0, 0.2, 1.2, 0.3],
    [-0.5, 0.4, 0.3, 1.5, -0.2, 1.8, -0.4],
    [0.8, -0.3, 0.0, 2.0, 0.5, 1.0, 0.0],
]


@needs_robust_solver
@pytest.mark.parametrize("out_name", ["solutions.csv", "solutions.npy"])
def test_ik_targets_file_round_trip(cli, tmp_path, out_name):
    targets = [pose_of(robot_path("arm7.urdf"), "tool", q) for q in REACHABLE_Q]
    targets_file = tmp_path / "targets.csv"
    write_targets_csv(targets_file, targets)
    out = tmp_path / out_name
    summary = cli.run_json("ik", "arm7", "--end", "tool", "--targets", targets_file, "--out", out)
    assert (summary["targets"], summary["solved"], summary["failed"]) == (3, 3, 0)
    if out.suffix == ".csv":
        rows, solutions = read_solutions_csv(out)
        assert [row["status"] for row in rows] == ["converged"] * 3
    else:
        table = np.load(out, allow_pickle=False)
        assert table["converged"].all()
        solutions = list(table["q"])
    for target, q in zip(targets, solutions):
        reached = pose_of(robot_path("arm7.urdf"), "tool", q)
        np.testing.assert_allclose(reached.as_matrix(), target.as_matrix(), atol=1e-4)
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(["targets.csv", out_name])


@needs_robust_solver
@pytest.mark.parametrize(
    "target_args",
    [
        lambda pose: ["--pose", *pose.as_position_rpy()[0], *pose.as_position_rpy()[1]],
        lambda pose: ["--matrix", *pose.as_matrix().ravel()],
    ],
    ids=["pose", "matrix"],
)
def test_ik_single_target_on_the_vendor_robot(cli, target_args):
    target = pose_of(VENDOR, "gripper_tcp", [0.3, -1.2, 1.4, -0.5, 0.8, 0.2])
    data = cli.run_json("ik", VENDOR, "--end", "gripper_tcp", *target_args(target))
    assert data["solved"] == 1
    reached = pose_of(VENDOR, "gripper_tcp", data["results"][0]["solution"])
    np.testing.assert_allclose(reached.as_matrix(), target.as_matrix(), atol=1e-4)
    assert "converged" in cli.run("ik", VENDOR, "--end", "gripper_tcp", *target_args(target)).stdout


@needs_robust_solver
def test_ik_unreachable_target_exits_3_and_still_writes_the_rows(cli, tmp_path):
    out = tmp_path / "out.csv"
    process = cli.run("ik", "arm7", "--end", "tool", "--pose", 5, 0, 0, 0, 0, 0, "--time-budget", 1,
                  "--out", out, check_code=3)  # fmt: skip
    assert "not converged" in process.stdout
    rows, _ = read_solutions_csv(out)
    assert [row["status"] for row in rows] == ["failed"]


@needs_robust_solver
def test_ik_trajectory_along_a_straight_line(cli, tmp_path):
    start = pose_of(robot_path("arm7.urdf"), "tool", REACHABLE_Q[0])
    poses = []
    for step in np.linspace(0, 0.1, 11):
        matrix = start.as_matrix()
        matrix[1, 3] += step
        poses.append(matrix)
    targets = tmp_path / "path.npy"
    np.save(targets, np.array(poses))
    data = cli.run_json("ik", "arm7", "--end", "tool", "--targets", targets, "--trajectory",
                    "--seed", *REACHABLE_Q[0])  # fmt: skip
    assert data["solved"] == 11
    assert data["max_joint_jump"] < 0.2


@needs_robust_solver
@pytest.mark.parametrize("robot, end", [("arm6", "tool0"), (VENDOR, "tool0")])
def test_bench_reports_both_solvers(cli, robot, end):
    data = cli.run_json("bench", robot, "--end", end, "-n", 10)
    assert data["targets"] == 10
    assert set(data["solvers"]) == {"sqp", "robust"}
    for result in data["solvers"].values():
        assert 0.0 <= result["success_rate"] <= 1.0
        assert 0 < result["median_ms"] <= result["p95_ms"]
    assert "RobustIKSolver" in cli.run("bench", robot, "--end", end, "-n", 5).stdout


@needs_robust_solver
def test_demo_prints_the_summary_and_the_picture_path(cli, tmp_path):
    picture = tmp_path / "demo.png"
    process = cli.run("demo", "-n", 10, "-o", picture)
    for text in ("arm7", "pose of 'tool'", "RobustIKSolver", f"picture written to {picture}"):
        assert text in process.stdout
    assert png_size(picture) == (1200, 900)


# --- errors -----------------------------------------------------------------------

BAD_URDF = "<robot name='r'><link name='a'/><joint name='j' type='revolute'></robot>"


def error_files(tmp_path):
    (tmp_path / "bad.urdf").write_text(BAD_URDF)
    (tmp_path / "dup.urdf").write_text("<robot name='r'><link name='a'/><link name='a'/></robot>")
    (tmp_path / "five.csv").write_text("1,2,3,4,5\n")
    (tmp_path / "words.csv").write_text("0,0,0,0,0,0\n1,2,three,0,0,0\n")
    (tmp_path / "empty.csv").write_text("x,y,z,roll,pitch,yaw\n")
    skewed = np.eye(4)
    skewed[0, 1] = 0.1
    (tmp_path / "skewed.csv").write_text(",".join(map(str, skewed.ravel())) + "\n")
    np.save(tmp_path / "flat.npy", np.zeros((3, 16)))
    (tmp_path / "fake.npy").write_text("not numpy")
    return tmp_path


ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["info", "missing.urdf"], 1, "no such file: missing.urdf"),
    (["info", "{tmp}/bad.urdf"], 1, "bad.urdf: line 1: XML parse error"),
    (["info", "{tmp}"], 1, "not a file"),
    (["fk", "arm7", "--end", "nowhere"], 1, "unknown end link 'nowhere'"),
    (["fk", "arm7", "--end", "tool", "--base", "nowhere"], 1, "unknown base link 'nowhere'"),
    (["fk", "arm7", "--end", "tool", "--q", "1", "2"], 1, "--q has 2 values; the chain base_link -> tool has 7 joints"),
    (["jacobian", "arm7", "--end", "tool", "--q", "1"], 1, "--q has 1 value;"),
    (["fk", "arm7", "--end", "base_link", "--base", "tool"], 1, "No path found"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/five.csv"], 1, "five.csv:1: 5 values"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/words.csv"], 1, "words.csv:2: not a row of numbers"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/empty.csv"], 1, "no target poses"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/skewed.csv"], 1, "not orthonormal"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/flat.npy"], 1, "expected an array of shape (N, 4, 4)"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/fake.npy"], 1, "not a NumPy array file"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/none.csv"], 1, "no such file"),
    (["ik", "arm7", "--end", "tool", "--matrix", *["0"] * 16], 1, "--matrix: "),
    (["ik", "arm7", "--end", "tool", "--pose", "nan", "0", "0", "0", "0", "0"], 1, "--pose: the values must be finite"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--seed", "0"], 1, "--seed has 1 value"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--trajectory"], 2, "--trajectory needs --targets"),
    (["bench", "arm7", "--end", "tool", "-n", "0"], 1, "-n must be at least 1"),
    (["fk", "arm7"], 2, "required: --end"),
    (["fk", "arm7", "--end", "tool", "--q", "a"], 2, "invalid float value"),
    (["ik", "arm7", "--end", "tool"], 2, "one of the arguments --pose --matrix --targets is required"),
    (["ik", "arm7", "--end", "tool", "--pose", "1", "2"], 2, "expected 6 arguments"),
    (["show", "arm7", "--q", "0", "-o", "{tmp}/x.png"], 2, "--q needs --end"),
    (["--log-level", "loud", "info", "arm7"], 2, "invalid choice: 'loud'"),
    (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
    ([], 2, "required: COMMAND"),
]  # fmt: skip


@pytest.mark.parametrize("args, code, text", ERROR_CASES, ids=[" ".join(c[0])[:50] for c in ERROR_CASES])
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    directory = error_files(tmp_path)
    process = cli.run(*[arg.replace("{tmp}", str(directory)) for arg in args], check_code=code)
    assert process.stderr.startswith("yarvel: error: ")
    assert process.stderr.count("\n") == 1, process.stderr
    assert text in process.stderr
    assert process.stdout == ""


def test_a_robot_that_fails_validation_is_named_with_the_cause(cli, tmp_path):
    directory = error_files(tmp_path)
    process = cli.run("info", directory / "dup.urdf", check_code=1)
    # The library's own log line of the failure may stand before it.
    assert process.stderr.splitlines()[-1] == f"yarvel: error: {directory / 'dup.urdf'}: Duplicate link name 'a'"
    assert process.stdout == ""


def test_a_failed_run_leaves_an_existing_out_file_alone(cli, tmp_path):
    directory = error_files(tmp_path)
    out = directory / "out.csv"
    out.write_text("previous results\n")
    cli.run("ik", "arm7", "--end", "tool", "--targets", directory / "words.csv", "--out", out,
        check_code=1)  # fmt: skip
    assert out.read_text() == "previous results\n"
    assert not list(directory.glob(".out.csv.*"))
