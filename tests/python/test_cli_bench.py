"""yarvel bench against the installed package."""

import numpy as np
import pytest

import yarvel
from conftest import VENDOR, check_error_case, error_cases, needs_robust_solver
from yarvel.cli import bench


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
def test_bench_free_axis_adds_the_free_axis_solver_on_turned_targets(cli):
    data = cli.run_json("bench", "arm6", "--end", "tool0", "-n", 10, "--free-axis", "z")
    assert data["free_axis"] == "z"
    assert set(data["solvers"]) == {"sqp", "robust", "robust_free_axis"}
    assert data["solvers"]["robust_free_axis"]["success_rate"] == 1.0
    # fmt: off
    assert "turned at random about the end link's z axis" in cli.run(
        "bench", "arm6", "--end", "tool0", "-n", 5, "--free-axis", "z").stdout
    # fmt: on


# fmt: off
ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["bench", "arm7", "--end", "tool", "-n", "0"], 1, "-n must be at least 1"),
    (["bench", "arm7", "--end", "tool", "--targets", "edge"], 2, "invalid choice: 'edge'"),
    (["bench", "arm7", "--end", "tool", "--free-axis", "q"], 2, "invalid choice: 'q'"),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, tmp_path, args, code, text)


@pytest.mark.parametrize("kind, near_at_least", [("uniform", 0), ("nearlimit", 3)])
def test_bench_configurations_of_each_protocol(kind, near_at_least):
    chain = yarvel.ForwardKinematics(yarvel.load_robot("arm7"), "tool").get_chain()
    lower, upper = chain.get_joint_limits().T
    configurations = bench.bench_configurations(chain, 200, 4, kind)
    assert configurations.shape == (200, 7)
    assert np.all((lower <= configurations) & (configurations <= upper))
    near = np.sum(
        np.minimum(configurations - lower, upper - configurations)
        <= bench.NEAR_LIMIT_SHARE * (upper - lower),
        axis=1,
    )
    assert near.min() >= near_at_least
    if kind == "uniform":
        assert near.mean() < 1  # 7 joints, 4 % of each range near a limit


@pytest.mark.parametrize("lower, upper", [
    (np.full(7, -2.9), np.full(7, 2.9)),
    (np.array([0.0, -0.05, -3.0]), np.array([0.04, 0.05, 3.0])),  # a joint narrower than a step
])  # fmt: skip
def test_generated_paths_stay_inside_and_move_smoothly(lower, upper):
    path = bench.smooth_joint_path(lower, upper, np.random.default_rng(3))
    assert path.shape == (bench.PATH_POINTS, len(lower))
    assert np.all(path >= lower) and np.all(path <= upper)
    steps = np.abs(np.diff(path, axis=0))
    assert steps.max() <= bench.PATH_STEP + 1e-12
    assert steps.max() > 0.2 * bench.PATH_STEP  # the path does move


@needs_robust_solver
def test_bench_path_protocol_reports_jumps_and_discontinuities(cli):
    data = cli.run_json("bench", "arm7", "--end", "tool", "--path", "-n", 2)
    assert (data["paths"], data["points_per_path"]) == (2, bench.PATH_POINTS)
    assert 0.0 <= data["success_rate"] <= 1.0 and data["discontinuities"] >= 0
    assert data["worst_jump_ratio"] >= 0.0 and data["time_per_point_ms"] > 0.0
    assert (
        "discontinuities reported"
        in cli.run("bench", "arm7", "--end", "tool", "--path", "-n", 1).stdout
    )


@needs_robust_solver
def test_bench_batch_reports_throughput_single_vs_batch_and_ik_per_thread_count(cli):
    import os

    data = cli.run_json("bench", "arm7", "--end", "tool", "--batch", "-n", 100)
    assert data["configurations"] == 100 and data["instruction_set"]
    for rates in data["kinematics"].values():
        assert set(rates) == {"single", "batch_1_thread", "batch_all_threads"}
        assert all(rate > 0 for rate in rates.values())
    assert [row["threads"] for row in data["ik"]] == list(range(1, (os.cpu_count() or 1) + 1))
    text = cli.run("bench", "arm7", "--end", "tool", "--batch", "-n", 50).stdout
    assert "batch, 1 thread" in text and "IK targets per second" in text
