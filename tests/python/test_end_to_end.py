"""Each example robot from its file: forward kinematics, both Jacobian kinds
against finite differences of forward kinematics, and inverse kinematics
round trips, with seeded random configurations (seed in the test id)."""

import numpy as np
import pytest

import yarvel
from conftest import EXAMPLE_ROBOTS, numeric_jacobian, random_configuration, robot_path

SEEDS = [1, 2, 3, 4, 5]
ROBOTS = sorted(EXAMPLE_ROBOTS)


def load(name):
    base, end, dof = EXAMPLE_ROBOTS[name]
    robot = yarvel.Robot.from_urdf_file(robot_path(name))
    return robot, base, end, dof


@pytest.mark.parametrize("name", ROBOTS)
def test_forward_kinematics_of_example_robot(name):
    robot, base, end, dof = load(name)
    assert robot.get_root_link() == base
    fk = yarvel.ForwardKinematics(robot, end, base)
    assert fk.num_joints == dof
    chain = fk.get_chain()
    q = random_configuration(chain, np.random.default_rng(7))
    pose = fk.compute(q, check_bounds=True)

    # Compose the chain by hand from the joints' own transforms.
    expected = yarvel.Transform()
    values = iter(q)
    for joint in chain.get_all_joints():
        expected = expected * joint.get_transform(next(values) if joint.is_actuated() else 0.0)
    np.testing.assert_allclose(pose.as_matrix(), expected.as_matrix(), atol=1e-12)
    matrix = pose.as_matrix()
    assert matrix.dtype == np.float64 and np.all(np.isfinite(matrix))
    np.testing.assert_allclose(matrix[3], [0, 0, 0, 1])
    np.testing.assert_allclose(matrix[:3, :3] @ matrix[:3, :3].T, np.eye(3), atol=1e-12)


@pytest.mark.parametrize("jacobian_type", [yarvel.Analytic, yarvel.Geometric])
@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", ROBOTS)
def test_jacobians_match_finite_differences(name, seed, jacobian_type):
    robot, base, end, dof = load(name)
    fk = yarvel.ForwardKinematics(robot, end, base)
    calculator = yarvel.JacobianCalculator(robot, end, base)
    q = random_configuration(fk.get_chain(), np.random.default_rng(seed))
    jacobian = calculator.compute(q, jacobian_type)
    assert jacobian.shape == (6, dof)
    np.testing.assert_allclose(jacobian, numeric_jacobian(fk, q, jacobian_type), atol=1e-6)


@pytest.mark.parametrize("name", ROBOTS)
def test_jacobian_of_a_middle_link_matches_finite_differences(name):
    robot, base, end, dof = load(name)
    fk = yarvel.ForwardKinematics(robot, end, base)
    calculator = yarvel.JacobianCalculator(robot, end, base)
    link = fk.get_chain().get_link_names()[2]
    q = random_configuration(fk.get_chain(), np.random.default_rng(11))
    for jacobian_type in (yarvel.Analytic, yarvel.Geometric):
        jacobian = calculator.compute(q, jacobian_type, link)
        numeric = numeric_jacobian(fk, q, jacobian_type, target_link=link)
        np.testing.assert_allclose(jacobian, numeric[:, : jacobian.shape[1]], atol=1e-6)
        np.testing.assert_allclose(numeric[:, jacobian.shape[1] :], 0.0, atol=1e-6)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", ROBOTS)
def test_inverse_kinematics_round_trip(name, seed):
    robot, base, end, dof = load(name)
    fk = yarvel.ForwardKinematics(robot, end, base)
    solver = yarvel.SQPIKSolver(robot, end, base)
    chain = fk.get_chain()
    rng = np.random.default_rng(seed)
    q_goal = _well_conditioned_configuration(robot, base, end, chain, rng)
    target = fk.compute(q_goal)
    guess = np.clip(q_goal + rng.normal(scale=0.2, size=dof), *_bounds(chain))

    result = solver.solve(target, guess)
    assert result.status.converged, (name, seed, result.status.message)
    assert result.solution.shape == (dof,) and result.solution.dtype == np.float64
    reached = fk.compute(result.solution, check_bounds=True)  # inside the limits
    np.testing.assert_allclose(reached.translation(), target.translation(), atol=1e-3)
    np.testing.assert_allclose(reached.rotation(), target.rotation(), atol=1e-3)


def _well_conditioned_configuration(robot, base, end, chain, rng):
    """A random goal away from singularities, where the damped steps of the
    solver converge within its default iteration budget."""
    calculator = yarvel.JacobianCalculator(robot, end, base)
    while True:
        q = random_configuration(chain, rng, margin=0.3)
        smallest = np.linalg.svd(calculator.compute(q), compute_uv=False)[-1]
        if smallest > 0.1 or len(q) < 6:
            return q


def _bounds(chain):
    limits = [joint.get_limits() for joint in chain.get_joints()]
    return (
        np.array([limit.lower if limit else -np.pi for limit in limits]),
        np.array([limit.upper if limit else np.pi for limit in limits]),
    )
