"""yarvel sample and yarvel fk --q-file: inputs made for the other commands, read back."""

import numpy as np
import pytest

import yarvel
from conftest import YARVEL, check_error_case, error_cases, needs_robust_solver, robot_path
from yarvel.cli import _targets

ARM7 = robot_path("arm7.urdf")


def read_csv(path):
    lines = path.read_text().splitlines()
    return lines[0].split(","), np.array(
        [[float(v) for v in line.split(",")] for line in lines[1:] if not line.startswith("#")]
    )


def test_sampled_targets_are_the_poses_of_their_configurations(cli, tmp_path):
    out = tmp_path / "targets.csv"
    cli.run("sample", "arm7", "--end", "tool", "-n", "20", "--seed", "4", "-o", out)
    header, rows = read_csv(out)
    chain = yarvel.KinematicChain(yarvel.Robot.from_urdf_file(ARM7), "tool")
    names = [joint.get_name() for joint in chain.get_joints()]
    assert header == ["x", "y", "z", "qx", "qy", "qz", "qw", *names] and rows.shape == (20, 14)
    fk = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(ARM7), "tool")
    limits = chain.get_joint_limits()
    for row in rows:
        assert np.all((limits[:, 0] <= row[7:]) & (row[7:] <= limits[:, 1]))
        position, quaternion = fk.compute(row[7:]).as_position_quaternion()
        np.testing.assert_allclose(row[:3], position, atol=1e-12)
        assert abs(abs(np.dot(row[3:7], quaternion)) - 1) < 1e-12
    # The reader of ik's targets takes the pose columns and skips the joint values.
    poses = _targets.read_targets(out)
    np.testing.assert_allclose(poses[:, :3, 3], rows[:, :3], atol=1e-12)
    # The same seed, the same file; another seed, other targets.
    cli.run(
        "sample", "arm7", "--end", "tool", "-n", "20", "--seed", "4", "-o", tmp_path / "again.csv"
    )
    assert (tmp_path / "again.csv").read_bytes() == out.read_bytes()
    cli.run(
        "sample", "arm7", "--end", "tool", "-n", "20", "--seed", "5", "-o", tmp_path / "other.csv"
    )
    assert (tmp_path / "other.csv").read_bytes() != out.read_bytes()


@needs_robust_solver
def test_ik_solves_sampled_targets_from_a_pipe_and_the_npz(cli, tmp_path):
    """Standard output ends with '# rows: N', which ik's reader skips as a comment."""
    import subprocess

    # fmt: off
    sample = subprocess.run([str(YARVEL), "sample", "arm7", "--end", "tool", "-n", "5", "-o", "-"],
                            capture_output=True, text=True, timeout=60, check=True)
    # fmt: on
    assert sample.stdout.splitlines()[-1] == "# rows: 5"
    # fmt: off
    solved = subprocess.run([str(YARVEL), "ik", "arm7", "--end", "tool", "--targets", "-", "--json",
                             "--time-budget", "0", "--max-attempts", "200"],
                            input=sample.stdout, capture_output=True, text=True, timeout=60)
    # fmt: on
    assert solved.returncode == 0, solved.stderr
    cli.run("sample", "arm7", "--end", "tool", "-n", "5", "-o", tmp_path / "t.npz")
    with np.load(tmp_path / "t.npz", allow_pickle=False) as data:
        assert data["poses"].shape == (5, 4, 4) and data["q"].shape == (5, 7)
        assert list(data["joint_names"]) == [f"joint{i}" for i in range(1, 8)]
    # fmt: off
    data = cli.run_json("ik", "arm7", "--end", "tool", "--targets", tmp_path / "t.npz", "--time-budget",
                        "0", "--max-attempts", "200", "--out", tmp_path / "q.npz")
    # fmt: on
    assert data["solved"] == 5
    with np.load(tmp_path / "q.npz", allow_pickle=False) as table:  # read without the robot
        assert list(table["joint_names"]) == data["joint_names"] and table["q"].shape == (5, 7)
        assert table["converged"].all()


@pytest.mark.skipif(not hasattr(yarvel, "CollisionChecker"), reason="no collision component")
def test_collision_free_samples_are_free_of_collisions(cli, tmp_path):
    out = tmp_path / "t.npz"
    cli.run("sample", "arm7", "--end", "tool", "-n", "30", "--collision-free", "-o", out)
    robot = yarvel.Robot.from_urdf_file(ARM7)
    checker = yarvel.CollisionChecker(
        robot, disabled=yarvel.compute_disabled_collisions(robot, 10000, 0)
    )
    query = checker.for_chain("", "tool")
    with np.load(out) as data:
        assert not any(query.is_colliding(q) for q in data["q"])


def test_fk_of_a_file_of_configurations(cli, tmp_path):
    q = np.random.default_rng(1).uniform(-1, 1, size=(50, 7))
    np.savetxt(
        tmp_path / "q.csv", q, delimiter=",", header=",".join(f"joint{i}" for i in range(1, 8))
    )
    np.save(tmp_path / "q.npy", q)
    cli.run("fk", "arm7", "--end", "tool", "--q-file", tmp_path / "q.csv", "-o", tmp_path / "p.csv")
    cli.run("fk", "arm7", "--end", "tool", "--q-file", tmp_path / "q.npy", "-o", tmp_path / "p.npz")
    header, rows = read_csv(tmp_path / "p.csv")
    assert header == ["x", "y", "z", "qx", "qy", "qz", "qw"]
    fk = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(ARM7), "tool")
    expected = np.array([fk.compute(row).as_matrix() for row in q])
    np.testing.assert_allclose(rows[:, :3], expected[:, :3, 3], atol=1e-12)
    with np.load(tmp_path / "p.npz", allow_pickle=False) as data:
        np.testing.assert_allclose(data["poses"], expected, atol=1e-12)
        assert list(data["joint_names"]) == [f"joint{i}" for i in range(1, 8)]
    stdout = cli.run("fk", "arm7", "--end", "tool", "--q-file", tmp_path / "q.csv").stdout
    assert stdout.splitlines()[-1] == "# rows: 50"


def sample_files(tmp_path):
    (tmp_path / "six.csv").write_text("0,0,0,0,0,0\n")
    (tmp_path / "empty.csv").write_text("")
    return tmp_path


# fmt: off
ERROR_CASES = [
    (["sample", "arm7", "--end", "tool", "-n", "0", "-o", "{tmp}/t.csv"], 1, "-n must be at least 1"),
    (["sample", "arm7", "--end", "tool", "-o", "{tmp}/t.png"], 1, "written as .csv or .npz, not"),
    (["sample", "arm7", "--end", "tool", "-o", "{tmp}/no/t.csv"], 1, "no such folder"),
    (["sample", "arm7", "--end", "nowhere", "-o", "{tmp}/t.csv"], 1, "nowhere"),
    (["fk", "arm7", "--end", "tool", "--q-file", "{tmp}/six.csv"], 1, "six.csv: expected rows of 7 joint values, got shape (1, 6)"),
    (["fk", "arm7", "--end", "tool", "--q-file", "{tmp}/empty.csv"], 1, "empty.csv: no joint values in the file"),
    (["fk", "arm7", "--end", "tool", "--q-file", "{tmp}/six.csv", "--q", "0"], 2, "--q-file takes no --q"),
    (["fk", "arm7", "--end", "tool", "--q", "0", "0", "0", "0", "0", "0", "0", "-o", "{tmp}/p.csv"], 2, "--out is for --q-file"),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, sample_files(tmp_path), args, code, text)
