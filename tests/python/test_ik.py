"""SolverConfig, SolverStatus, IKResult, IKSolver and SQPIKSolver from Python."""

import gc

import numpy as np
import pytest

import yarvel
from conftest import make_robot

JT = yarvel.JointType

CONFIG_DEFAULTS = {
    "max_iterations": 64, "tolerance": 1e-4, "regularization": 1e-5, "max_step_size": 0.5,
    "max_line_search_steps": 6, "line_search_shrink": 0.5, "line_search_min_alpha": 0.05,
    "line_search_improvement": 1e-6, "position_weight": 1.0, "orientation_weight": 1.0,
    "position_anchor_weight": 0.01, "orientation_anchor_weight": 1e-6,
    "joint_limit_margin": 1e-4, "unbounded_joint_limit": 50.0, "enable_warm_start": True,
}  # fmt: skip


@pytest.fixture
def solver(planar2):
    return yarvel.SQPIKSolver(planar2, "tip")


def reachable_target(robot, end_link, q):
    return yarvel.ForwardKinematics(robot, end_link).compute(q)


# --- records ------------------------------------------------------------------


def test_solver_config_defaults_and_properties():
    config = yarvel.SolverConfig()
    for field, expected in CONFIG_DEFAULTS.items():
        assert getattr(config, field) == pytest.approx(expected), field
    hidden = ("enable_adaptive_regularization", "manipulability_threshold",
              "max_adaptive_regularization")  # fmt: skip
    assert not any(hasattr(config, name) for name in hidden)
    config.max_iterations = 5
    config.enable_warm_start = False
    assert (config.max_iterations, config.enable_warm_start) == (5, False)


@pytest.mark.parametrize(
    "field, bad",
    [("max_iterations", -1), ("max_line_search_steps", -3), ("max_iterations", 1.5),
     ("tolerance", None), ("tolerance", "small"), ("enable_warm_start", 1)],
)  # fmt: skip
def test_solver_config_rejects_wrong_values(field, bad):
    with pytest.raises(TypeError):
        setattr(yarvel.SolverConfig(), field, bad)


def test_solver_status_repr_and_fields():
    status = yarvel.SolverStatus()
    assert repr(status) == "SolverStatus(converged=False, iterations=0, error=0.000000)"
    assert (status.final_step_norm, status.qp_status, status.message) == (0.0, 0, "")
    assert status.error_history == []
    status.converged = True
    status.iterations = 12
    assert repr(status) == "SolverStatus(converged=True, iterations=12, error=0.000000)"
    status.final_error_norm = 1.5e-3
    status.message = "done"
    assert repr(status) == "SolverStatus(converged=True, iterations=12, error=0.001500)"

    status.error_history = (1.0, 0.5)  # any sequence of floats
    history = status.error_history
    history.append(0.25)  # a new list, not a view
    assert status.error_history == [1.0, 0.5]
    with pytest.raises(TypeError):
        status.iterations = -1
    with pytest.raises(TypeError):
        status.error_history = ["a"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: yarvel.IKResult(),
        lambda: yarvel.IKSolver(),
        lambda: yarvel.SolverConfig(1),
        lambda: yarvel.SolverStatus(True),
    ],
)
def test_classes_without_such_constructors(call):
    with pytest.raises(TypeError):
        call()


def test_ik_result_has_no_constructor_message():
    with pytest.raises(TypeError, match="IKResult: no constructor defined!"):
        yarvel.IKResult()


# --- configuration through the solver --------------------------------------------


def test_tolerance_and_max_iterations_properties_write_through(solver):
    assert solver.tolerance == pytest.approx(1e-4)
    assert solver.max_iterations == 64
    solver.tolerance = 1e-6
    solver.max_iterations = 10
    config = solver.get_solver_config()
    assert (config.tolerance, config.max_iterations) == (1e-6, 10)
    assert config.regularization == pytest.approx(1e-5)  # other fields untouched

    config.tolerance = 0.5  # a detached copy
    assert solver.tolerance == 1e-6
    solver.set_solver_config(config)
    assert solver.tolerance == 0.5
    with pytest.raises(TypeError):
        solver.max_iterations = -1
    assert solver.max_iterations == 10


def test_task_modes_are_exclusive(solver):
    solver.set_position_only(True)
    with pytest.raises(ValueError) as error:
        solver.set_orientation_only(True)
    assert str(error.value) == "Cannot enable position-only and orientation-only simultaneously"
    solver.set_position_only(False)
    solver.set_orientation_only(True)
    with pytest.raises(TypeError):
        solver.set_position_only(1)


# --- solving ------------------------------------------------------------------


def test_solve_returns_a_converged_result(planar2, solver):
    target = reachable_target(planar2, "tip", np.array([0.4, 0.9]))
    result = solver.solve(target_pose=target, initial_guess=np.array([0.2, 0.5]))
    assert isinstance(result, yarvel.IKResult)
    assert repr(result) == "IKResult(status=Converged)"
    assert result.status.converged
    assert result.status.iterations >= 1
    assert result.status.final_error_norm < solver.tolerance
    assert len(result.status.error_history) >= 1
    np.testing.assert_allclose(result.solution, [0.4, 0.9], atol=1e-3)


def test_non_convergence_is_reported_not_raised(planar2, solver):
    solver.max_iterations = 0
    target = reachable_target(planar2, "tip", np.array([1.0, 1.0]))
    result = solver.solve(target, np.zeros(2))
    assert repr(result) == "IKResult(status=Failed)"
    assert not result.status.converged
    assert result.solution.shape == (2,)


def test_result_properties_are_views_into_the_result(planar2, solver):
    target = reachable_target(planar2, "tip", np.array([0.4, 0.9]))
    result = solver.solve(target, np.zeros(2))
    solution = result.solution
    solution[0] = 42.0
    assert result.solution[0] == 42.0
    status = result.status
    status.converged = False
    assert repr(result) == "IKResult(status=Failed)"
    del result
    gc.collect()
    assert solution[0] == 42.0 and not status.converged


def test_empty_initial_guess_uses_the_warm_start(planar2, solver):
    solver.max_iterations = 0  # the solution is then the start vector itself
    assert solver.solve(yarvel.Transform(), np.array([])).solution.tolist() == [0.0, 0.0]
    solver.set_warm_start(np.array([0.5, -0.25]))
    np.testing.assert_allclose(solver.solve(yarvel.Transform(), np.zeros(0)).solution, [0.5, -0.25])
    solver.set_warm_start(np.zeros(3))  # wrong length: ignored, zero start
    assert solver.solve(yarvel.Transform(), np.zeros(0)).solution.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("length", [1, 3])
def test_initial_guess_of_the_wrong_length(solver, length):
    with pytest.raises(ValueError) as error:
        solver.solve(yarvel.Transform(), np.zeros(length))
    assert str(error.value) == "Initial guess dimension mismatch"


@pytest.mark.parametrize(
    "target, guess",
    [
        (yarvel.Transform(), [0.0, 0.0]),
        (yarvel.Transform(), None),
        (None, np.zeros(2)),
        (np.eye(4), np.zeros(2)),
        (yarvel.Transform(), np.zeros((2, 1))),
    ],
)
def test_solve_rejects_wrong_argument_types(solver, target, guess):
    with pytest.raises(TypeError):
        solver.solve(target, guess)


def test_solver_survives_its_robot():
    robot = make_robot([("a", JT.Revolute, (-2.0, 2.0)), ("b", JT.Revolute, (-2.0, 2.0))])
    solver = yarvel.SQPIKSolver(robot, end_link="l2", base_link="l0")
    target = yarvel.ForwardKinematics(robot, "l2").compute(np.array([0.3, 0.6]))
    del robot
    gc.collect()
    result = solver.solve(target, np.array([0.1, 0.1]))
    assert result.status.converged
    np.testing.assert_allclose(result.solution, [0.3, 0.6], atol=1e-3)


def test_settings_persist_between_solves(planar2, solver):
    solver.set_position_only(True)
    goal = yarvel.Transform.from_position_rpy(np.array([1.2, 0.8, 0.0]), np.array([0.0, 0.0, 2.0]))
    for _ in range(2):
        result = solver.solve(goal, np.array([0.1, 0.5]))
        assert result.status.converged
        reached = yarvel.ForwardKinematics(planar2, "tip").compute(result.solution)
        np.testing.assert_allclose(reached.translation(), [1.2, 0.8, 0.0], atol=1e-3)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 1e308])
def test_non_finite_input_is_reported_not_crashing(planar2, solver, value):
    solver.max_iterations = 5
    reachable = reachable_target(planar2, "tip", np.array([0.4, 0.9]))
    result = solver.solve(reachable, np.full(2, value))
    assert result.solution.shape == (2,)

    bad_target = yarvel.Transform.from_position_rpy(np.full(3, value), np.zeros(3))
    result = solver.solve(bad_target, np.zeros(2))
    assert not result.status.converged
    assert result.solution.shape == (2,)
