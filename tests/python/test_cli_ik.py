"""yarvel ik against the installed package."""

import json
import os
import signal
import stat
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import yarvel
from conftest import (
    VENDOR,
    YARVEL,
    check_error_case,
    default_sigint,
    error_cases,
    limit,
    needs_robust_solver,
    pose_of,
    robot_path,
    write_urdf,
)
from yarvel.cli import _output, _targets
from yarvel.cli import ik as cli_ik


def write_targets_csv(path, poses, header=True):
    rows = ["x,y,z,roll,pitch,yaw"] if header else []
    for pose in poses:
        position, rpy = pose.as_position_rpy()
        rows.append(",".join(repr(float(v)) for v in [*position, *rpy]))
    path.write_text("\n".join(rows) + "\n")


def read_solutions_csv(path):
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    rows = [dict(zip(header, line.split(","), strict=True)) for line in lines[1:]]
    joints = header[4:]
    return rows, [np.array([float(row[name]) for name in joints]) for row in rows]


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
    summary = cli.run_json(
        "ik", "arm7", "--end", "tool", "--targets", targets_file, "--out", out, *ATTEMPTS_ONLY
    )
    assert (summary["targets"], summary["solved"], summary["failed"]) == (3, 3, 0)
    if out.suffix == ".csv":
        rows, solutions = read_solutions_csv(out)
        assert [row["status"] for row in rows] == ["converged"] * 3
    else:
        table = np.load(out, allow_pickle=False)
        assert table["converged"].all()
        solutions = list(table["q"])
    for target, q in zip(targets, solutions, strict=True):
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
    # fmt: off
    process = cli.run("ik", "arm7", "--end", "tool", "--pose", 5, 0, 0, 0, 0, 0, "--time-budget", 1,
                  "--out", out, check_code=3)
    # fmt: on
    assert "not converged" in process.stdout
    rows, _ = read_solutions_csv(out)
    assert [row["status"] for row in rows] == ["failed"]


@needs_robust_solver
@pytest.mark.parametrize("tracks", [[], ["--path-tracks", "4"]])
def test_ik_trajectory_along_a_straight_line(cli, tmp_path, tracks):
    start = pose_of(robot_path("arm7.urdf"), "tool", REACHABLE_Q[0])
    poses = []
    for step in np.linspace(0, 0.1, 11):
        matrix = start.as_matrix()
        matrix[1, 3] += step
        poses.append(matrix)
    targets = tmp_path / "path.npy"
    np.save(targets, np.array(poses))
    # fmt: off
    data = cli.run_json("ik", "arm7", "--end", "tool", "--targets", targets, "--trajectory",
                    "--guess", *REACHABLE_Q[0], *tracks)
    # fmt: on
    assert data["solved"] == 11
    assert data["max_joint_jump"] < 0.2


# --- errors -----------------------------------------------------------------------


def target_files(tmp_path):
    (tmp_path / "five.csv").write_text("1,2,3,4,5\n")
    (tmp_path / "words.csv").write_text("0,0,0,0,0,0\n1,2,three,0,0,0\n")
    (tmp_path / "empty.csv").write_text("x,y,z,roll,pitch,yaw\n")
    skewed = np.eye(4)
    skewed[0, 1] = 0.1
    (tmp_path / "skewed.csv").write_text(",".join(map(str, skewed.ravel())) + "\n")
    np.save(tmp_path / "flat.npy", np.zeros((3, 16)))
    (tmp_path / "fake.npy").write_text("not numpy")
    np.save(tmp_path / "complex.npy", np.eye(4, dtype=complex)[np.newaxis])
    np.save(tmp_path / "whole.npy", np.tile(np.eye(4), (3, 1, 1)))
    whole = (tmp_path / "whole.npy").read_bytes()
    # The header's length field cut to 50 bytes: NumPy's parser meets an open bracket.
    (tmp_path / "cut_header.npy").write_bytes(whole[:8] + struct.pack("<H", 50) + whole[10:60])
    (tmp_path / "cut_data.npy").write_bytes((tmp_path / "whole.npy").read_bytes()[:200])
    with open(tmp_path / "huge.npy", "wb") as stream:  # a header that promises 10^11 poses
        np.lib.format.write_array_header_1_0(
            stream, {"descr": "<f8", "fortran_order": False, "shape": (10**11, 4, 4)}
        )
        stream.write(bytes(128))
    (tmp_path / "nothing.csv").write_text("")
    return tmp_path


# fmt: off
ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/five.csv"], 1, "five.csv:1: 5 values"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/words.csv"], 1, "words.csv:2: not a row of numbers"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/empty.csv"], 1, "no target poses"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/skewed.csv"], 1, "not orthonormal"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/flat.npy"], 1, "expected an array of shape (N, 4, 4)"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/fake.npy"], 1, "not a NumPy array file"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/none.csv"], 1, "no such file"),
    (["ik", "arm7", "--end", "tool", "--matrix", *["0"] * 16], 1, "--matrix: "),
    (["ik", "arm7", "--end", "tool", "--pose", "nan", "0", "0", "0", "0", "0"], 1, "--pose: the values must be finite"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--guess", "0"], 1, "--guess has 1 value"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--trajectory"], 2, "--trajectory needs --targets"),
    (["ik", "arm7", "--end", "tool"], 2, "one of the arguments --pose --matrix --targets is required"),
    (["ik", "arm7", "--end", "tool", "--pose", "1", "2"], 2, "--pose takes 6 values"),
    (["ik", "arm7", "--end", "tool", "--position-only", "--pose", "1", "2", "3", "0", "0", "0"], 2, "--pose takes 3 values"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/complex.npy"], 1, "complex values"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/cut_header.npy"], 1, "cut_header.npy: not a NumPy array file"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/cut_data.npy"], 1, "cut_data.npy: the header promises an array of shape (3, 4, 4) (384 bytes) but the file holds"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/huge.npy"], 1, "huge.npy: the header promises an array of shape (100000000000, 4, 4)"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--seeds", "{tmp}/nothing.csv"], 1, "nothing.csv: no joint values in the file; expected 1 row of 7"),
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}"], 1, "is a folder"),
    (["ik", "arm7", "--end", "tool", "--targets", "/dev/zero"], 1, "/dev/zero:1: a line longer than"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--out", "{tmp}/no/out.csv"], 1, "no such folder"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--time-budget", "0"], 2, "--time-budget 0 needs --max-attempts"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--tolerance", "1", "2", "3"], 2, "--tolerance takes POS [ORI]"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--seeds", "{tmp}/five.csv"], 1, "expected 1 row of 7 joint values"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--tolerances", "1", "1", "nan", "1", "1", "1"], 1, "--tolerances: Position tolerances must be positive, or infinite for a free axis; z is nan"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--tolerances", "1", "1", "1", "1", "1"], 2, "--tolerances: expected 6 arguments"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--free-axis", "w"], 2, "invalid choice: 'w'"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--path-tracks", "0"], 1, "--path-tracks must be at least 1"),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, target_files(tmp_path), args, code, text)


def test_a_failed_run_leaves_an_existing_out_file_alone(cli, tmp_path):
    directory = target_files(tmp_path)
    out = directory / "out.csv"
    out.write_text("previous results\n")
    cli.run(
        "ik",
        "arm7",
        "--end",
        "tool",
        "--targets",
        directory / "words.csv",
        "--out",
        out,
        check_code=1,
    )
    assert out.read_text() == "previous results\n"
    assert not list(directory.glob(".out.csv.*"))


# --- target files -------------------------------------------------------------------

ARM7 = robot_path("arm7.urdf")
ROTATED = yarvel.Transform.from_position_rpy(np.array([0.4, -0.2, 0.5]), np.array([0.3, -0.5, 1.1]))
POSITION, QUATERNION = ROTATED.as_position_quaternion()
_, RPY = ROTATED.as_position_rpy()
RPY_ROW = [*POSITION, *RPY]
QUATERNION_ROW = [*POSITION, *QUATERNION]  # x y z qx qy qz qw


def text(rows, separator=","):
    return "\n".join(separator.join(repr(float(v)) for v in row) for row in rows) + "\n"


# (file bytes, position_only, expected number of poses or the error's text)
# fmt: off
TARGET_FILES = {
    "header": (b"x,y,z,roll,pitch,yaw\n" + text([RPY_ROW]).encode(), False, 1),
    "typo in the first row": (b"0.4,0.1,O.5,0,0,0\n" + text([RPY_ROW]).encode(), False, ":1: not a row"),
    "words after a pose": (text([RPY_ROW]).encode() + b"x,y,z,roll,pitch,yaw\n", False, ":2: not a row"),
    "byte order mark": (b"\xef\xbb\xbf" + text([RPY_ROW, RPY_ROW]).encode(), False, 2),
    "spaces": (text([RPY_ROW], "  ").encode(), False, 1),
    "tabs": (text([RPY_ROW], "\t").encode(), False, 1),
    "comments": (b"# poses\n" + text([RPY_ROW]).encode() + b"  # more\n" + text([RPY_ROW]).encode(), False, 2),
    "quaternion rows": (text([QUATERNION_ROW]).encode(), False, 1),
    "matrix rows": (text([ROTATED.as_matrix().ravel()]).encode(), False, 1),
    "positions": (text([POSITION]).encode(), True, 1),
    "positions without --position-only": (text([POSITION]).encode(), False, ":1: 3 values"),
    "binary": (b"\x00\xff\xfe\n", False, "not text"),
    # float() reads all of these; a file of numbers means none of them.
    "underscore in a number": (b"0_3,0.1,0.5,0,0,0\n", False, ":1: not a row of numbers \\('0_3'"),
    "nan": (b"0.3,0.1,nan,0,0,0\n", False, ":1: not a row of numbers \\('nan'"),
    "infinity": (b"0.3,0.1,0.5,0,0,Infinity\n", False, "'Infinity' is not a finite"),
    "other digits": ("0.3,0.1,0.5,0,0,\u0663\n".encode(), False, ":1: not a row of numbers"),
    "explicit signs and exponents": (",".join(f"{v:+.17E}" for v in RPY_ROW).encode() + b"\n", False, 1),
    # Rows of one kind: a 6-number row is not read as roll-pitch-yaw in a quaternion file.
    "rpy row under a quaternion header": (b"x,y,z,qx,qy,qz,qw\n" + text([RPY_ROW]).encode(), False,
                                          ":2: 6 values, but the header names 7"),
    "rows of two kinds": (text([QUATERNION_ROW, RPY_ROW]).encode(), False,
                          ":2: 6 values, but the rows before it have 7"),
}
# fmt: on


@pytest.mark.parametrize(
    "content, position_only, expected", TARGET_FILES.values(), ids=TARGET_FILES
)
def test_target_files_are_read_alike_or_refused_with_the_line(
    tmp_path, content, position_only, expected
):
    path = tmp_path / "targets.csv"
    path.write_bytes(content)
    if isinstance(expected, str):
        with pytest.raises(_targets.InputError, match=expected):
            _targets.read_targets(path, position_only)
        return
    poses = _targets.read_targets(path, position_only)
    assert poses.shape == (expected, 4, 4)
    for pose in poses:
        np.testing.assert_allclose(pose[:3, 3], POSITION, atol=1e-12)
        if not position_only:
            np.testing.assert_allclose(pose, ROTATED.as_matrix(), atol=1e-9)


def test_numpy_savetxt_output_reads_like_csv(tmp_path):
    rows = np.array([RPY_ROW, QUATERNION_ROW[:6]])
    np.savetxt(tmp_path / "default.txt", rows)  # "%.18e" with spaces
    np.savetxt(tmp_path / "comma.csv", rows, delimiter=",", header="x,y,z,roll,pitch,yaw")
    np.testing.assert_array_equal(
        _targets.read_targets(tmp_path / "default.txt"),
        _targets.read_targets(tmp_path / "comma.csv"),
    )


# --- output files -------------------------------------------------------------------


# An attempt budget rather than the 5 ms wall-time default: the same answer on a
# slow or busy machine (sanitizer builds run several times slower).
ATTEMPTS_ONLY = ["--time-budget", "0", "--max-attempts", "200"]


def ik_args(*extra):
    return ["ik", "arm7", "--end", "tool", "--pose", *RPY_ROW, *ATTEMPTS_ONLY, *extra]


@needs_robust_solver
@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_a_new_solutions_file_gets_the_umask_mode(cli, tmp_path, umask):
    previous = os.umask(umask)
    try:
        cli.run(*ik_args("--out", tmp_path / "q.csv"))
    finally:
        os.umask(previous)
    assert stat.S_IMODE((tmp_path / "q.csv").stat().st_mode) == 0o666 & ~umask


@needs_robust_solver
def test_a_symbolic_link_is_followed_and_the_file_replaced_whole(cli, tmp_path, monkeypatch):
    real = tmp_path / "real.csv"
    real.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    replaced = []
    original_replace = os.replace
    monkeypatch.setattr(os, "replace", lambda a, b: (replaced.append(b), original_replace(a, b)))
    cli.run(*ik_args("--out", link))
    assert link.is_symlink() and real.read_text().startswith("row,status,")
    assert [str(path) for path in replaced] == [str(real)]  # written beside, then renamed


@needs_robust_solver
def test_a_fifo_is_written_directly(cli, tmp_path):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()))
    reader.start()
    cli.run(*ik_args("--out", fifo))
    reader.join(10)
    assert received[0].startswith("row,status,") and stat.S_ISFIFO(fifo.stat().st_mode)


@needs_robust_solver
@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="/dev/full is not writable here")
def test_dev_full_gives_an_error_and_stays_a_device(cli):
    process = cli.run(*ik_args("--out", "/dev/full"), check_code=1)
    assert "No space left on device" in process.stderr
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


@needs_robust_solver
def test_stdin_targets_and_stdout_solutions():
    # fmt: off
    process = subprocess.run([str(YARVEL), "ik", "arm7", "--end", "tool", "--targets", "-", "--out", "-", *ATTEMPTS_ONLY],
                             input=text([RPY_ROW, RPY_ROW]), capture_output=True, text=True, timeout=60)
    # fmt: on
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    # The closing comment gives the row count, so that a cut stream can be told from a whole one.
    assert lines[0].startswith("row,status,") and len(lines) == 4 and lines[-1] == "# rows: 2"
    assert "solved 2 of 2" in process.stderr


@needs_robust_solver
def test_without_out_the_solutions_are_printed(cli, tmp_path):
    targets = tmp_path / "t.csv"
    targets.write_text(text([RPY_ROW] * 3))
    process = cli.run("ik", "arm7", "--end", "tool", "--targets", targets, *ATTEMPTS_ONLY)
    assert process.stdout.count("converged") == 3
    assert process.stderr == ""  # no progress bar without a terminal


def test_json_never_writes_nan_or_infinity():
    # fmt: off
    solved = {"converged": np.array([False]), "solutions": np.array([[np.nan, 1.0]]),
              "position_errors": np.array([np.inf]), "orientation_errors": np.array([np.nan]),
              "attempts": np.array([3.0])}
    # fmt: on
    [result] = cli_ik.json_results(solved)
    assert result["solution"] == [None, 1.0]
    assert result["position_error"] is None and result["orientation_error"] is None
    with pytest.raises(ValueError):
        _output.print_json(sys.stdout, {"value": float("nan")})


def test_a_closed_pipe_ends_quietly_with_141():
    process = subprocess.Popen(
        [str(YARVEL), "info", "arm7"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    process.stdout.close()  # the reader is gone before the command writes
    _, err = process.communicate(timeout=60)
    assert (process.returncode, err) == (141, b"")


# --- ik options ---------------------------------------------------------------------


def reachable_targets(count, seed=3):
    chain = yarvel.KinematicChain(yarvel.Robot.from_urdf_file(ARM7), "tool")
    fk = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(ARM7), "tool")
    limits = chain.get_joint_limits()
    rng = np.random.default_rng(seed)
    q = rng.uniform(limits[:, 0], limits[:, 1], size=(count, 7))
    return np.array([fk.compute(row).as_matrix() for row in q])


@needs_robust_solver
def test_the_command_gives_the_answers_of_one_solve_batch_call(cli, tmp_path, monkeypatch):
    monkeypatch.setattr(cli_ik, "BATCH_CHUNK", 16)  # 40 targets in three calls
    targets = reachable_targets(40)
    np.save(tmp_path / "t.npy", targets)
    # fmt: off
    cli.run("ik", "arm7", "--end", "tool", "--targets", tmp_path / "t.npy", "--out", tmp_path / "q.npy",
            "--random-seed", 7, "--time-budget", 0, "--max-attempts", 30, check_code=None)
    # fmt: on
    solver = yarvel.RobustIKSolver(yarvel.Robot.from_urdf_file(ARM7), "tool")
    solver.random_seed, solver.time_budget, solver.max_attempts = 7, 0.0, 30
    chain = yarvel.KinematicChain(yarvel.Robot.from_urdf_file(ARM7), "tool")
    guess = np.ascontiguousarray(chain.get_joint_limits().mean(axis=1))
    expected = solver.solve_batch(targets, guess)
    table = np.load(tmp_path / "q.npy")
    np.testing.assert_array_equal(table["q"], np.asarray(expected.solutions))
    np.testing.assert_array_equal(table["converged"], np.asarray(expected.converged))


@needs_robust_solver
def test_time_budget_is_in_milliseconds(cli):
    # An unreachable target uses the whole budget.
    # fmt: off
    data = cli.run_json("ik", "arm7", "--end", "tool", "--pose", 5, 0, 0, 0, 0, 0,
                        "--time-budget", 40, check_code=3)
    # fmt: on
    assert 30 < data["mean_time_ms"] < 400


@needs_robust_solver
@pytest.mark.parametrize(
    "options, check",
    [
        (["--pose", 5, 0, 0, 0, 0, 0, "--time-budget", 0, "--max-attempts", 3],
         lambda data: data["results"][0]["attempts"] == 3),
        (["--position-only", "--pose", *POSITION],
         lambda data: data["solved"] == 1),
        (["--pose", *RPY_ROW, "--tolerance", 1e-3, 1e-3, "--distance", "--random-seed", 4,
          "--guess", *REACHABLE_Q[0]],
         lambda data: data["solved"] == 1 and data["results"][0]["position_error"] < 1e-3),
    ],
    ids=["attempts", "position only", "tolerance distance seed guess"],
)  # fmt: skip
def test_ik_options_reach_the_solver(cli, options, check):
    data = cli.run_json("ik", "arm7", "--end", "tool", *options, check_code=None)
    assert check(data), data


def turned_about_tool_z(angle):
    """A reachable pose of arm7's tool turned about the tool's z axis, as --matrix values."""
    turn = yarvel.Transform.from_position_rpy(np.zeros(3), np.array([0.0, 0.0, angle]))
    return [*(pose_of(ARM7, "tool", REACHABLE_Q[0]) * turn).as_matrix().ravel()]


@needs_robust_solver
@pytest.mark.parametrize(
    "options, check",
    [
        (["--matrix", *turned_about_tool_z(2.0), "--free-axis", "z"],
         lambda data: data["solved"] == 1 and data["results"][0]["orientation_error"] > 1.0),
        (["--matrix", *turned_about_tool_z(2.0), "--tolerances", 1e-3, 1e-3, 1e-5, 1e-5, 1e-5, "inf"],
         lambda data: data["solved"] == 1 and data["results"][0]["orientation_error"] > 1.0),
        (["--pose", *RPY_ROW, "--tolerances", 1e-3, 1e-3, 1e-3, "inf", "inf", "inf",
          "--tolerance-frame", "base"],
         lambda data: data["solved"] == 1 and data["results"][0]["position_error"] < 2e-3),
    ],
    ids=["free axis", "tolerances", "base frame"],
)  # fmt: skip
def test_ik_task_options_reach_the_solver(cli, options, check):
    data = cli.run_json("ik", "arm7", "--end", "tool", *options, check_code=None)
    assert check(data), data


@needs_robust_solver
def test_seed_is_a_deprecated_alias_of_guess(cli):
    process = cli.run(*ik_args("--seed", *REACHABLE_Q[0], "--json"))
    assert process.stderr == "yarvel: warning: --seed is deprecated; use --guess\n"
    assert json.loads(process.stdout)["solved"] == 1


@needs_robust_solver
def test_seeds_gives_each_target_its_own_guess(cli, tmp_path):
    targets = np.array([pose_of(ARM7, "tool", q).as_matrix() for q in REACHABLE_Q])
    np.save(tmp_path / "t.npy", targets)
    np.savetxt(tmp_path / "guesses.csv", np.array(REACHABLE_Q), delimiter=",")
    # fmt: off
    data = cli.run_json("ik", "arm7", "--end", "tool", "--targets", tmp_path / "t.npy",
                        "--seeds", tmp_path / "guesses.csv", "--max-attempts", 1, "--time-budget", 0)
    # fmt: on
    # Each target starts at its own answer, so the first attempt finds it.
    np.testing.assert_allclose([row["solution"] for row in data["results"]], REACHABLE_Q, atol=1e-6)


def rounded_rotations_are_accepted():
    matrix = np.round(ROTATED.as_matrix(), 6)
    try:
        yarvel.Transform.from_matrix(matrix)
    except ValueError:
        return False
    return True


@needs_robust_solver
@pytest.mark.parametrize("form", [
    "json",
    pytest.param("matrix", marks=pytest.mark.skipif(not rounded_rotations_are_accepted(),
                                                    reason="this build refuses 6-decimal rotations")),
])  # fmt: skip
def test_ik_reads_back_what_fk_prints(cli, tmp_path, form):
    fk = cli.run_json("fk", "arm7", "--end", "tool", "--q", *REACHABLE_Q[1])
    if form == "json":  # a file of each row kind: the rows of one file are of one kind
        files = [[fk["position"] + fk["rpy"]], [fk["position"] + fk["quaternion_xyzw"]]]
    else:
        files = [[np.ravel(fk["matrix"])]]
    for rows in files:
        targets = tmp_path / "fk.csv"
        targets.write_text("\n".join(" ".join(f"{v:.6f}" for v in row) for row in rows) + "\n")
        data = cli.run_json("ik", "arm7", "--end", "tool", "--targets", targets)
        assert data["solved"] == len(rows)


@needs_robust_solver
def test_trajectory_warns_when_the_targets_are_far_apart(cli, tmp_path):
    np.save(tmp_path / "t.npy", reachable_targets(12))
    process = cli.run(
        "ik",
        "arm7",
        "--end",
        "tool",
        "--targets",
        tmp_path / "t.npy",
        "--trajectory",
        check_code=None,
    )
    assert "batch mode (without --trajectory)" in process.stderr


@needs_robust_solver
@pytest.mark.slow  # lets the solve run for 3 s before the Ctrl-C
def test_ctrl_c_stops_a_trajectory_quickly_with_130_and_no_file(tmp_path):
    # Unrelated targets: each needs a search of its own, so the path takes minutes.
    np.save(tmp_path / "path.npy", reachable_targets(100000))
    out = tmp_path / "q.csv"
    process = subprocess.Popen(
        [
            str(YARVEL),
            "ik",
            "arm7",
            "--end",
            "tool",
            "--targets",
            tmp_path / "path.npy",
            "--trajectory",
            "--out",
            out,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=default_sigint,
    )
    try:
        time.sleep(3.0)  # loaded and solving
        assert process.poll() is None, process.communicate()
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        _, err = process.communicate(timeout=30)
        assert time.monotonic() - sent < 0.5 and process.returncode == 130, err
    finally:
        process.kill()  # a failed check leaves no solver running for minutes
        process.wait()
    assert b"Traceback" not in err and not out.exists()
    assert not list(tmp_path.glob(".q.csv*"))


@needs_robust_solver
@pytest.mark.parametrize("out", [None, "-"])
def test_discontinuities_are_listed_once(cli, tmp_path, out):
    """On the console's summary, or on standard error when standard output holds the CSV."""
    targets = tmp_path / "jump.txt"
    targets.write_text(
        "0.4 0.1 0.5 3.14159 0 0\n0.4 0.1 0.5 3.14159 0 0.01\n-0.4 -0.1 0.3 0 1.5 0\n"
    )
    # fmt: off
    process = cli.run("ik", "arm7", "--end", "tool", "--targets", targets, "--trajectory",
                      *ATTEMPTS_ONLY, *(["--out", out] if out else []), check_code=3)
    # fmt: on
    both = process.stdout + process.stderr
    assert both.count("discontinuities") == 1, both


@needs_robust_solver
@pytest.mark.parametrize("joints, extra, hint", [
    (5, [], "has 5 joints, fewer than the 6 a full pose needs; try --position-only or --free-axis"),
    (4, [], "has 4 joints, fewer than the 6 a full pose needs; try --position-only,"),
    (4, ["--position-only"], None),  # asked for what it can do: no hint
    (7, [], None),
])  # fmt: skip
def test_a_failed_full_pose_on_a_short_chain_gets_a_hint(cli, tmp_path, joints, extra, hint):
    chain = [(f"j{i}", "revolute", f"l{i}", f"l{i + 1}", limit(-3, 3)) for i in range(joints)]
    robot = write_urdf(tmp_path / "short.urdf", "short", chain)
    pose = ["5", "0", "0"] if "--position-only" in extra else ["5", "0", "0", "0.3", "0.2", "0.1"]
    # fmt: off
    process = cli.run("ik", robot, "--end", f"l{joints}", "--pose", *pose, *extra, "--time-budget", "0",
                      "--max-attempts", "3", check_code=3)
    # fmt: on
    assert (hint in process.stderr) if hint else ("hint" not in process.stderr), process.stderr
