"""yarvel bench against the installed package."""

import numpy as np
import pytest

import yarvel
from yarvel.cli import bench

from conftest import VENDOR, check_error_case, error_cases, needs_robust_solver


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
    assert "turned at random about the end link's z axis" in cli.run(
        "bench", "arm6", "--end", "tool0", "-n", 5, "--free-axis", "z").stdout


ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["bench", "arm7", "--end", "tool", "-n", "0"], 1, "-n must be at least 1"),
    (["bench", "arm7", "--end", "tool", "--targets", "edge"], 2, "invalid choice: 'edge'"),
    (["bench", "arm7", "--end", "tool", "--free-axis", "q"], 2, "invalid choice: 'q'"),
]  # fmt: skip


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
    near = np.sum(np.minimum(configurations - lower, upper - configurations)
                  <= bench.NEAR_LIMIT_SHARE * (upper - lower), axis=1)  # fmt: skip
    assert near.min() >= near_at_least
    if kind == "uniform":
        assert near.mean() < 1  # 7 joints, 4 % of each range near a limit
