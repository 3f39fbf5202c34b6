"""Planar and floating joints from Python: their entries of the joint vector (names,
kinds, limits), poses, Jacobians, IK through a planar base, and the command line."""

import math

import numpy as np
import pytest

import yarvel
from conftest import numeric_jacobian, random_configuration

DATA = __import__("pathlib").Path(__file__).parent / "data"
PLANAR = str(DATA / "planar_base_arm.urdf")
FLOATING = str(DATA / "floating_base_arm.urdf")


def rotation(axis, angle):
    return yarvel.Transform.from_position_rpy(np.zeros(3), angle * np.eye(3)["xyz".index(axis)])


def translation(xyz):
    return yarvel.Transform.from_position_rpy(np.array(xyz, float), np.zeros(3))


@pytest.mark.parametrize(
    "path, end, entries, translation_bounds",
    [
        (PLANAR, "tool", ["base_joint_x", "base_joint_y", "base_joint_theta"], (-5.0, 5.0)),
        (FLOATING, "left_hand",
         ["root_x", "root_y", "root_z", "root_rx", "root_ry", "root_rz"], (-math.inf, math.inf)),
    ],
    ids=["planar", "floating"],
)  # fmt: skip
def test_entries_are_named_typed_and_bounded(path, end, entries, translation_bounds):
    chain = yarvel.KinematicChain(yarvel.Robot.from_urdf_file(path), end)
    names = chain.get_joint_names()
    assert names[: len(entries)] == entries
    assert chain.get_num_joints() == len(names) == len(chain.get_joints())
    slides = len(entries) // 2 + (len(entries) == 3)  # 2 of 3, 3 of 6
    kinds = chain.get_joint_types()[: len(entries)]
    assert kinds == [yarvel.Prismatic] * slides + [yarvel.Continuous] * (len(entries) - slides)
    limits = chain.get_joint_limits()
    assert limits[:slides].tolist() == [list(translation_bounds)] * slides
    assert np.all(np.isinf(limits[slides : len(entries)]))


def test_poses_follow_the_documented_conventions():
    planar = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(PLANAR), "tool")
    q = np.array([0.4, -0.3, 1.1, 0, 0, 0, 0, 0])
    origin = translation([0.5, -0.2, 0.1]) * rotation("z", 0.3)
    expected = origin * translation([0.4, -0.3, 0]) * rotation("z", 1.1)
    assert np.allclose(
        planar.compute_to_link(q, "base").as_matrix(), expected.as_matrix(), atol=1e-12
    )

    floating = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(FLOATING), "left_hand")
    q = np.array([0.1, -0.2, 0.3, 0.7, -0.4, 1.3, 0, 0])
    origin = yarvel.Transform.from_position_rpy(
        np.array([0.1, 0.2, 0.8]), np.array([0.1, -0.2, 0.4])
    )
    expected = (
        origin
        * translation([0.1, -0.2, 0.3])
        * rotation("x", 0.7)
        * rotation("y", -0.4)
        * rotation("z", 1.3)
    )
    assert np.allclose(
        floating.compute_to_link(q, "torso").as_matrix(), expected.as_matrix(), atol=1e-12
    )


@pytest.mark.parametrize("path, end", [(PLANAR, "tool"), (FLOATING, "left_hand"),
                                       (FLOATING, "right_hand")],
                         ids=["planar", "floating left", "floating right"])  # fmt: skip
def test_jacobians_match_finite_differences(path, end):
    robot = yarvel.Robot.from_urdf_file(path)
    fk = yarvel.ForwardKinematics(robot, end)
    jacobian = yarvel.JacobianCalculator(robot, end)
    rng = np.random.default_rng(11)
    for _ in range(5):
        q = random_configuration(fk.get_chain(), rng, margin=0.01)
        for kind in (yarvel.JacobianType.Analytic, yarvel.JacobianType.Geometric):
            expected = numeric_jacobian(fk, q, kind)
            assert np.abs(jacobian.compute(q, kind) - expected).max() < 1e-7, (kind, q)


def test_robust_ik_moves_the_planar_base_to_reach_far_targets():
    robot = yarvel.Robot.from_urdf_file(PLANAR)
    fk = yarvel.ForwardKinematics(robot, "tool")
    solver = yarvel.RobustIKSolver(robot, "tool")
    solver.time_budget = 0.0  # attempts only: the same answers on a slow machine
    solver.max_attempts = 100
    rng = np.random.default_rng(3)
    for _ in range(10):
        generating = random_configuration(fk.get_chain(), rng, margin=0.01)
        generating[:2] = rng.uniform(2.0, 4.0, 2)  # beyond the arm's reach from the origin
        target = fk.compute(generating)
        result = solver.solve(target, np.zeros(fk.num_joints))
        assert result.status.converged, generating
        reached = fk.compute(result.solution)
        assert np.linalg.norm(reached.translation() - target.translation()) < 1e-5


def test_fk_command_names_the_entries(cli):
    data = cli.run_json("fk", PLANAR, "--end", "tool", "--q", *["0.1"] * 8)
    assert data["joint_names"][:4] == [
        "base_joint_x",
        "base_joint_y",
        "base_joint_theta",
        "shoulder_pan",
    ]
    error = cli.run("fk", PLANAR, "--end", "tool", "--q", "0.1", check_code=1)
    assert "has 8 joints" in error.stderr
