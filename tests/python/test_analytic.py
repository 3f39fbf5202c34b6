"""Every solution of a target: AnalyticIKSolver.solve_all, KinematicChain.analytic_structure,
yarvel ik --all and the structure column of yarvel info."""

import pathlib

import numpy as np
import pytest

import yarvel
from conftest import check_error_case, error_cases, robot_path

DATA = pathlib.Path(__file__).resolve().parent / "data"
UR5 = str(DATA / "ur5_arm.urdf")
# A UR5 configuration away from singularities: its pose has 8 branches.
UR5_Q = np.array([0.4, -1.0, 1.2, -0.5, 0.9, 0.3])


@pytest.mark.parametrize("robot_file, end, structure", [
    (robot_path("arm6.urdf"), "tool0", "spherical wrist, parallel shoulder (axes 4-5-6 meet, 2 || 3)"),
    (UR5, "tool0", "three parallel axes (2 || 3 || 4, 5-6 meet)"),
    (str(DATA / "kr6_arm.urdf"), "tool0", "spherical wrist, parallel shoulder (axes 4-5-6 meet, 2 || 3)"),
    (robot_path("arm7.urdf"), "tool", "none"),
])  # fmt: skip
def test_structure_of_each_chain(robot_file, end, structure):
    robot = yarvel.Robot.from_urdf_file(robot_file)
    assert yarvel.KinematicChain(robot, end).analytic_structure == structure
    solver = yarvel.AnalyticIKSolver(robot, end)
    assert solver.structure == structure
    assert solver.has_closed_form == (structure != "none")


@pytest.mark.parametrize("as_matrix", [False, True])
def test_solve_all_gives_every_branch_sorted_from_the_seed(as_matrix):
    robot = yarvel.Robot.from_urdf_file(UR5)
    fk = yarvel.ForwardKinematics(robot, "tool0")
    target = fk.compute(UR5_Q)
    seed = UR5_Q + 0.05
    found = yarvel.AnalyticIKSolver(robot, "tool0").solve_all(
        target.as_matrix() if as_matrix else target, list(seed)
    )
    assert found.closed_form and found.starts == 0 and found.unseen_chance == 0
    solutions = found.solutions
    # 8 branches, each with whole-turn variants of the joints whose +/-2 pi limits allow them.
    assert solutions.shape[1] == 6 and len(found) == len(solutions) > 8
    np.testing.assert_allclose(solutions[0], UR5_Q, atol=1e-9)
    distances = np.linalg.norm(solutions - seed, axis=1)
    assert np.all(np.diff(distances) >= 0)
    wrapped = {tuple(np.round(np.angle(np.exp(1j * q)), 6)) for q in solutions}
    assert len(wrapped) == 8
    for q in solutions:
        pose = fk.compute(q)
        assert np.linalg.norm(pose.translation() - target.translation()) < 1e-9
        assert np.linalg.norm(pose.rotation() - target.rotation()) < 1e-9
    assert "closed_form=True" in repr(found)


def test_solve_all_errors_and_unreachable_target():
    solver = yarvel.AnalyticIKSolver(yarvel.Robot.from_urdf_file(UR5), "tool0")
    far = yarvel.Transform.from_position_rpy(np.array([3.0, 0, 0]), np.zeros(3))
    found = solver.solve_all(far)
    assert found.solutions.shape == (0, 6)
    with pytest.raises(ValueError, match="Seed has 5 entries"):
        solver.solve_all(far, np.zeros(5))
    with pytest.raises(ValueError):
        solver.solve_all(np.eye(3))


def test_solve_all_enumerates_a_redundant_arm(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    target = fk.compute(np.array([0.1, 0.2, -0.1, 1.0, 0.2, 1.2, 0.3]))
    found = yarvel.AnalyticIKSolver(arm7, "tool").solve_all(target, starts=8)
    assert not found.closed_form and found.starts == 8
    assert 0.0 <= found.unseen_chance <= 1.0
    assert len(found) >= 2
    for q in found.solutions:
        assert np.linalg.norm(fk.compute(q).translation() - target.translation()) < 2e-5
    assert "unseen_chance=" in repr(found)


UR5_POSE = [str(v) for v in (0.3, 0.2, 0.4, 3.14159, 0.0, 0.0)]


def test_ik_all_table_and_json(cli):
    table = cli.run("ik", UR5, "--end", "tool0", "--all", "--pose", *UR5_POSE).stdout
    assert "closed form, three parallel axes" in table
    assert "nearest the guess first" in table
    data = cli.run_json("ik", UR5, "--end", "tool0", "--all", "--pose", *UR5_POSE)
    assert data["closed_form"] and data["count"] == len(data["solutions"]) > 0
    assert data["joint_names"] == [f"joint{i}" for i in range(1, 7)]
    assert data["distances"] == sorted(data["distances"])
    fk = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(UR5), "tool0")
    for q in data["solutions"]:
        np.testing.assert_allclose(
            fk.compute(np.array(q)).translation(), [0.3, 0.2, 0.4], atol=1e-9
        )


def test_ik_all_numeric_enumeration_and_unreachable(cli):
    # fmt: off
    data = cli.run_json("ik", robot_path("arm7.urdf"), "--end", "tool", "--all", "--starts", "4",
                        "--pose", "0.4", "0.1", "0.5", "3.14159", "0", "0")
    # fmt: on
    assert not data["closed_form"] and data["starts"] == 4 and "unseen_chance" in data
    # fmt: off
    far = cli.run("ik", UR5, "--end", "tool0", "--all", "--pose", "3", "0", "0", "0", "0", "0",
                  check_code=3)
    # fmt: on
    assert "0 solution(s)" in far.stdout


@error_cases([
    (["ik", UR5, "--end", "tool0", "--all", "--targets", "t.csv"], 2, "does not take --targets"),
    (["ik", UR5, "--end", "tool0", "--all", "--collision-free", "--pose", *UR5_POSE], 2,
     "does not take --collision-free"),
    (["ik", UR5, "--end", "tool0", "--starts", "3", "--pose", *UR5_POSE], 2, "--starts needs --all"),
    (["ik", UR5, "--end", "tool0", "--all", "--starts", "0", "--pose", *UR5_POSE], 1,
     "--starts must be 1 or more"),
])  # fmt: skip
def test_ik_all_refused_options(cli, tmp_path, args, code, text):
    check_error_case(cli, tmp_path, args, code, text)


def test_info_shows_the_closed_form_structure(cli):
    data = cli.run_json("info", robot_path("arm6.urdf"))
    structures = {chain["end"]: chain.get("analytic_structure") for chain in data["chains"]}
    assert structures["tool0"].startswith("spherical wrist, parallel shoulder")
    assert "closed-form IK" in cli.run("info", robot_path("arm6.urdf")).stdout
