"""yarvel ik against the installed package."""

import numpy as np
import pytest

from conftest import VENDOR, assert_one_line_error, needs_robust_solver, pose_of, robot_path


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
    return tmp_path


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
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--seed", "0"], 1, "--seed has 1 value"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--trajectory"], 2, "--trajectory needs --targets"),
    (["ik", "arm7", "--end", "tool"], 2, "one of the arguments --pose --matrix --targets is required"),
    (["ik", "arm7", "--end", "tool", "--pose", "1", "2"], 2, "expected 6 arguments"),
]  # fmt: skip


@pytest.mark.parametrize("args, code, text", ERROR_CASES,
                         ids=[" ".join(c[0])[:50] for c in ERROR_CASES])  # fmt: skip
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    directory = target_files(tmp_path)
    args = [arg.replace("{tmp}", str(directory)) for arg in args]
    assert_one_line_error(cli.run(*args, check_code=code), text)


def test_a_failed_run_leaves_an_existing_out_file_alone(cli, tmp_path):
    directory = target_files(tmp_path)
    out = directory / "out.csv"
    out.write_text("previous results\n")
    cli.run("ik", "arm7", "--end", "tool", "--targets", directory / "words.csv", "--out", out,
        check_code=1)  # fmt: skip
    assert out.read_text() == "previous results\n"
    assert not list(directory.glob(".out.csv.*"))
