"""SolverConfig, SolverStatus, IKResult, IKSolver, SQPIKSolver and RobustIKSolver from Python."""

import gc
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import yarvel
from conftest import make_robot, random_configuration, robot_path

JT = yarvel.JointType

# fmt: off
CONFIG_DEFAULTS = {
    "max_iterations": 64, "tolerance": 1e-4, "regularization": 1e-5, "max_step_size": 0.5,
    "max_line_search_steps": 6, "line_search_shrink": 0.5, "line_search_min_alpha": 0.05,
    "line_search_improvement": 1e-6, "position_weight": 1.0, "orientation_weight": 1.0,
    "position_anchor_weight": 0.01, "orientation_anchor_weight": 1e-6,
    "joint_limit_margin": 1e-4, "unbounded_joint_limit": 50.0, "enable_warm_start": True,
    "enable_adaptive_regularization": True, "manipulability_threshold": 0.1,
    "max_adaptive_regularization": 0.1,
}
# fmt: on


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
    config.max_iterations = 5
    config.enable_warm_start = False
    assert (config.max_iterations, config.enable_warm_start) == (5, False)
    shown = repr(config)  # every field, so two settings can be told apart
    assert shown.startswith("SolverConfig(max_iterations=5, tolerance=0.0001, ")
    assert all(f"{field}=" in shown for field in CONFIG_DEFAULTS)
    assert "enable_warm_start=False" in shown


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


def test_tolerance_property_keeps_the_other_fields(solver):
    config = solver.get_solver_config()
    config.regularization = 0.25
    config.manipulability_threshold = 0.02
    solver.set_solver_config(config)
    solver.tolerance = 1e-7
    after = solver.get_solver_config()
    assert (after.regularization, after.tolerance) == (0.25, 1e-7)
    assert after.manipulability_threshold == 0.02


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
        (yarvel.Transform(), None),
        (yarvel.Transform(), ["a", "b"]),
        (None, np.zeros(2)),
        (np.eye(4), np.zeros(2)),
        (yarvel.Transform(), np.zeros((2, 1))),
    ],
)
def test_solve_rejects_wrong_argument_types(solver, target, guess):
    with pytest.raises(TypeError):
        solver.solve(target, guess)


def test_solve_takes_a_guess_as_a_list(solver):
    from_list = solver.solve(yarvel.Transform(), [0.1, 0.1])
    np.testing.assert_array_equal(
        from_list.solution, solver.solve(yarvel.Transform(), np.array([0.1, 0.1])).solution
    )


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


# --- RobustIKSolver ------------------------------------------------------------


@pytest.fixture
def robust(arm7):
    solver = yarvel.RobustIKSolver(arm7, "tool")
    solver.time_budget = 0.0  # attempts only: the same answers on a slow machine
    solver.max_attempts = 100
    return solver


def arm7_targets(arm7, count, seed=5):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    rng = np.random.default_rng(seed)
    qs = [random_configuration(fk.get_chain(), rng, margin=0.0) for _ in range(count)]
    return fk, [fk.compute(q) for q in qs]


def joint_limits(fk):
    limits = [joint.get_limits() for joint in fk.get_chain().get_joints()]
    return np.array([lim.lower for lim in limits]), np.array([lim.upper for lim in limits])


def test_robust_solver_settings_and_repr(arm7):
    solver = yarvel.RobustIKSolver(arm7, "tool")
    # fmt: off
    defaults = {"position_tolerance": 1e-5, "orientation_tolerance": 1e-5, "time_budget": 0.005,
                "max_attempts": 0, "random_seed": 0, "distance_mode": False, "num_threads": 0,
                "budget_clock": "auto", "solution_mode": "speed", "posture_weight": 0.0,
                "limit_avoidance_weight": 0.0}
    # fmt: on
    for name, value in defaults.items():
        assert getattr(solver, name) == value, name
    assert solver.num_joints == 7
    assert solver.solver_config.max_iterations == 30
    assert not solver.solver_config.enable_adaptive_regularization
    config = solver.solver_config
    config.max_iterations = 12
    solver.solver_config = config
    assert solver.solver_config.max_iterations == 12
    assert repr(solver) == "RobustIKSolver(num_joints=7, base_link='base_link', end_link='tool')"
    with pytest.raises(AttributeError):
        solver.num_joints = 3


def test_robust_solver_takes_its_settings_as_keywords(arm7):
    config = yarvel.SolverConfig()
    config.max_iterations = 7
    # fmt: off
    given = {"time_budget": 0.0, "max_attempts": 9, "position_tolerance": 1e-4,
             "orientation_tolerance": 2e-4, "random_seed": 5, "distance_mode": True,
             "num_threads": 1, "budget_clock": "thread_cpu"}
    # fmt: on
    solver = yarvel.RobustIKSolver(arm7, "tool", solver_config=config, **given)
    for name, value in given.items():
        assert getattr(solver, name) == value, name
    assert solver.solver_config.max_iterations == 7
    assert (solver.get_robot(), solver.get_end_link(), solver.get_base_link()) == (
        arm7,
        "tool",
        "base_link",
    )
    with pytest.raises(ValueError, match="Time budget must be 0 or positive"):
        yarvel.RobustIKSolver(arm7, "tool", time_budget=-1.0)
    with pytest.raises(ValueError, match="budget_clock must be 'auto', 'wall' or 'thread_cpu'"):
        yarvel.RobustIKSolver(arm7, "tool", budget_clock="cpu")
    solver.budget_clock = "wall"
    assert solver.budget_clock == "wall"
    with pytest.raises(TypeError):  # settings are keywords only
        yarvel.RobustIKSolver(arm7, "tool", "", 0.0)


TARGET_FORMS = {
    "Transform": lambda pose: pose,
    "4x4 array": lambda pose: pose.as_matrix(),
    "nested list": lambda pose: pose.as_matrix().tolist(),
    "float32": lambda pose: pose.as_matrix().astype(np.float32),
}
GUESS_FORMS = {
    "none": lambda q: None,
    "array": lambda q: q,
    "list": lambda q: q.tolist(),
    "tuple of ints": lambda q: tuple(int(v) for v in np.round(q)),
}


@pytest.mark.parametrize("target_form", TARGET_FORMS)
@pytest.mark.parametrize("guess_form", GUESS_FORMS)
def test_robust_solve_takes_targets_and_guesses_in_every_form(
    arm7, robust, target_form, guess_form
):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    pose = fk.compute(np.array([0.2, 0.5, -0.3, -1.2, 0.4, 1.0, 0.1]))
    result = robust.solve(TARGET_FORMS[target_form](pose), GUESS_FORMS[guess_form](np.zeros(7)))
    assert result.converged
    assert fk.compute(result.solution).allclose(pose, atol=2e-5)


def test_robust_solve_without_a_guess_starts_from_the_warm_start(arm7, robust):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    start = np.array([0.2, 0.5, -0.3, 1.2, 0.4, 1.0, 0.1])  # inside the limits
    robust.set_warm_start(start)
    result = robust.solve(fk.compute(start))
    assert result.attempts == 1 and result.position_error == 0.0
    np.testing.assert_array_equal(result.solution, start)


@pytest.mark.parametrize("method", ["solve_batch", "solve_path"])
def test_robust_pieces_with_first_index_give_the_answers_of_one_call(arm7, method):
    # Restarts draw from a seed per target index: a run cut into pieces must
    # number its targets on, or piece two would repeat piece one's draws.
    solver = yarvel.RobustIKSolver(arm7, "tool", time_budget=0.0, max_attempts=40, random_seed=3)
    _, targets = arm7_targets(arm7, 12, seed=11)
    poses = np.array([target.as_matrix() for target in targets])
    q0 = np.zeros(7)
    whole = getattr(solver, method)(poses, q0)
    solutions = []
    for start in range(0, 12, 5):
        guess = q0 if method == "solve_batch" or start == 0 else solutions[-1][-1]
        solutions.append(
            getattr(solver, method)(poses[start : start + 5], guess, first_index=start).solutions
        )
    np.testing.assert_array_equal(np.vstack(solutions), whole.solutions)
    restarted = [
        getattr(solver, method)(poses[start : start + 5], q0).solutions for start in range(0, 12, 5)
    ]
    assert not np.array_equal(np.vstack(restarted), whole.solutions)


def test_robust_solve_reaches_targets_inside_the_limits(arm7, robust):
    fk, targets = arm7_targets(arm7, 20)
    lower, upper = joint_limits(fk)
    for target in targets:
        pose = target.as_matrix()
        result = robust.solve(target, np.zeros(7))
        assert result.converged and result.status.converged
        assert result.attempts >= 1 and result.elapsed >= 0.0
        assert np.all(result.solution >= lower) and np.all(result.solution <= upper)
        reached = fk.compute(result.solution).as_matrix()
        assert np.linalg.norm(reached[:3, 3] - pose[:3, 3]) < 1e-5
        assert result.position_error < 1e-5 and result.orientation_error < 1e-5
    assert re.fullmatch(
        r"RobustIKResult\(converged=True, attempts=\d+, position_error=[0-9.e+-]+, "
        r"orientation_error=[0-9.e+-]+, elapsed=[0-9.e+-]+\)",
        repr(result),
    )
    assert "position_error=0.000000" not in repr(result)  # tiny errors stay visible


def test_robust_batch_matches_across_thread_counts(arm7, robust):
    _, targets = arm7_targets(arm7, 12)
    poses = np.array([target.as_matrix() for target in targets])
    poses[4, :3, 3] = [3.0, 3.0, 3.0]  # out of reach
    robust.num_threads = 1
    one = robust.solve_batch(poses, np.zeros(7))
    robust.num_threads = 2
    two = robust.solve_batch(poses, np.zeros((12, 7)))
    np.testing.assert_array_equal(one.solutions, two.solutions)
    np.testing.assert_array_equal(one.attempts, two.attempts)
    assert one.solutions.shape == (12, 7)
    assert one.converged.dtype == np.bool_ and one.converged.shape == (12,)
    assert one.attempts.dtype == np.int64
    assert list(one.converged) == [i != 4 for i in range(12)]
    assert one.attempts[4] == 100
    assert one.position_errors.shape == one.orientation_errors.shape == one.elapsed.shape == (12,)
    assert repr(one) == "BatchIKResult(n=12, dof=7, converged=11)"


def test_robust_path_along_a_straight_line(arm7, robust):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    q0 = np.array([0.2, 0.5, -0.3, -1.2, 0.4, 1.0, 0.1])
    start = fk.compute(q0).as_matrix()
    poses = np.repeat(start[None], 30, axis=0)
    poses[:, :3, 3] += np.linspace(0, 1, 30)[:, None] * np.array([0.0, 0.04, 0.02])
    path = robust.solve_path(poses, q0)
    assert path.converged.all()
    assert path.joint_jumps.shape == (29,)
    assert path.max_joint_jump == path.joint_jumps.max() < 0.1
    assert repr(path).startswith("PathIKResult(n=30, dof=7, converged=30, max_joint_jump=")
    assert path.discontinuities.shape == (0,) and path.discontinuities.dtype == np.int64


def test_robust_solution_modes_by_name(arm7):
    solver = yarvel.RobustIKSolver(arm7, "tool", solution_mode="posture")
    assert solver.solution_mode == "posture" and not solver.distance_mode
    for mode in ("speed", "distance", "manipulability", "posture"):
        solver.solution_mode = mode
        assert solver.solution_mode == mode
    solver.distance_mode = True  # the older name of mode "distance"
    assert solver.solution_mode == "distance"
    solver.distance_mode = False
    assert solver.solution_mode == "speed"
    with pytest.raises(ValueError, match="solution_mode must be"):
        solver.solution_mode = "fastest"
    with pytest.raises(ValueError, match="Posture weight"):
        solver.posture_weight = -1.0
    assert solver.max_joint_jump == 0.2


def test_robust_path_progress_sees_each_point_and_can_stop_or_raise(arm7, robust):
    q0 = np.array([0.2, 0.5, -0.3, -1.2, 0.4, 1.0, 0.1])
    poses = np.repeat(
        yarvel.ForwardKinematics(arm7, "tool").compute(q0).as_matrix()[None], 5, axis=0
    )
    seen = []
    path = robust.solve_path(poses, q0, progress=lambda i, r: seen.append((i, r.converged)))
    assert seen == [(i, True) for i in range(5)] and len(path.converged) == 5
    path = robust.solve_path(poses, q0, progress=lambda i, r: i < 1)
    assert len(path.converged) == 2

    def fail(index, result):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        robust.solve_path(poses, q0, progress=fail)


# fmt: off
BAD_CALLS = [
    ("batch", np.eye(4), np.zeros(7), "poses must have shape (N, 4, 4), got (4, 4)"),
    ("batch", np.zeros((2, 3, 4)), np.zeros(7), "poses must have shape (N, 4, 4), got (2, 3, 4)"),
    ("batch", np.zeros((2, 4, 3)), np.zeros(7), "poses must have shape (N, 4, 4), got (2, 4, 3)"),
    ("path", np.zeros((2, 4, 5)), np.zeros(7), "poses must have shape (N, 4, 4), got (2, 4, 5)"),
    ("batch", np.tile(np.eye(4), (2, 1, 1)), np.zeros(6), "q0 has 6 values, the chain has 7 joints"),
    ("batch", np.tile(np.eye(4), (2, 1, 1)), np.zeros((3, 7)), "q0 must have shape (7,) or (2, 7), got (3, 7)"),
    ("path", np.tile(np.eye(4), (2, 1, 1)), np.zeros((2, 7)), "q0 must have shape (7,), got (2, 7)"),
    ("batch", np.tile(np.eye(4), (2, 1, 1)), np.full(7, np.nan), "q0 contains NaN or infinite values"),
    ("batch", np.tile(np.diag([2.0, 1, 1, 1]), (2, 1, 1)), np.zeros(7),
     "poses[0]: the rotation block is not orthonormal (max |R^T R - I| = 3.0e+00, more than 1e-5)"),
    ("path", np.tile(np.diag([1.0, 1, -1, 1]), (1, 1, 1)), np.zeros(7),
     "poses[0]: the rotation block is a reflection (determinant -1)"),
    ("solve", np.eye(4), np.zeros(3), "Initial guess dimension mismatch: it has 3 values, the chain has 7 joints"),
    ("solve", np.eye(4), np.full(7, np.inf), "Initial guess contains NaN or infinite values"),
    ("solve", np.eye(3), np.zeros(7), "target: expected a Transform or a 4x4 matrix, got shape (3, 3)"),
    ("solve", [[1.0, 0.0, 0.0, 0.0]], np.zeros(7), "target: expected a Transform or a 4x4 matrix, got shape (1, 4)"),
]
# fmt: on


@pytest.mark.parametrize("method, poses, q0, message", BAD_CALLS)
def test_robust_bad_input_raises_value_error(robust, method, poses, q0, message):
    with pytest.raises(ValueError) as error:
        if method == "solve":
            robust.solve(poses, q0)
        elif method == "batch":
            robust.solve_batch(poses, q0)
        else:
            robust.solve_path(poses, q0)
    assert str(error.value) == message


def test_robust_budgets_are_checked(robust):
    with pytest.raises(ValueError, match="Time budget must be 0 or positive"):
        robust.time_budget = -0.1
    robust.max_attempts = 0
    with pytest.raises(ValueError, match="both 0"):
        robust.solve(yarvel.Transform(), np.zeros(7))


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_robust_non_finite_target_fails_cleanly(robust, value):
    target = yarvel.Transform.from_position_rpy(np.array([value, 0.0, 0.0]), np.zeros(3))
    result = robust.solve(target, np.zeros(7))
    assert not result.converged
    assert result.status.message == "Target pose is not finite"
    assert np.all(np.isfinite(result.solution))
    pose = np.eye(4)
    pose[0, 3] = value
    batch = robust.solve_batch(pose[None], np.zeros(7))
    assert not batch.converged[0]


# A process that interrupts itself: SIGINT a little after a call began that would
# run for minutes (unreachable targets, a long time budget or an attempt budget
# alone). The call must raise KeyboardInterrupt within 0.5 s of the signal, and
# the process go on normally. The handler is set anew first, as a program that
# sets its own and later restores Python's does (and so that a SIGINT ignored
# by the parent does not hold the child).
INTERRUPTED_CALL = """
import os, signal, sys, threading, time
import numpy as np
import yarvel
signal.signal(signal.SIGINT, signal.default_int_handler)
robot = yarvel.Robot.from_urdf_file(sys.argv[1])
solver = yarvel.RobustIKSolver(robot, "tool", time_budget=60.0, num_threads=2)
if sys.argv[3] == "attempts":
    solver.time_budget = 0.0
    solver.max_attempts = 10**9
far = np.eye(4)
far[:3, 3] = 5.0
poses = np.repeat(far[np.newaxis], 8, axis=0)
call = {"solve": lambda: solver.solve(far), "solve_batch": lambda: solver.solve_batch(poses),
        "solve_path": lambda: solver.solve_path(poses)}[sys.argv[2]]
sent = []
def interrupt():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.3, interrupt).start()
try:
    call()
    print("returned")
except KeyboardInterrupt:
    print(f"interrupted after {time.perf_counter() - sent[0]:.3f}")
solver.time_budget = 0.0
solver.max_attempts = 2
print("again", solver.solve(far).attempts)
"""


@pytest.mark.parametrize("budget", ["60s", "attempts"])
@pytest.mark.parametrize("call", ["solve", "solve_batch", "solve_path"])
def test_robust_calls_stop_on_ctrl_c(call, budget):
    process = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_CALL, robot_path("arm7.urdf"), call, budget],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert process.returncode == 0, process.stderr
    lines = process.stdout.split()
    assert lines[0] == "interrupted", process.stdout
    assert float(lines[2]) < 0.5
    assert lines[3:] == ["again", "2"]


# A SIGINT handler of the program's own that does not raise: it runs, and the
# call goes on to its end uncancelled.
HANDLED_CALL = """
import os, signal, sys, threading
import numpy as np
import yarvel
seen = []
signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
robot = yarvel.Robot.from_urdf_file(sys.argv[1])
solver = yarvel.RobustIKSolver(robot, "tool", time_budget=1.0)
far = np.eye(4)
far[:3, 3] = 5.0
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
result = solver.solve(far)
print(len(seen), result.status.message)
"""


def test_a_sigint_handler_that_does_not_raise_leaves_the_solve_running():
    process = subprocess.run(
        [sys.executable, "-c", HANDLED_CALL, robot_path("arm7.urdf")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.split(maxsplit=1) == ["1", "No attempt reached the tolerance\n"]


def test_robust_path_progress_runs_on_the_calling_thread(arm7):
    # With an attempt budget alone, a call that may run long: Ctrl-C is watched
    # without moving the work (and so the callback) to a thread of its own.
    solver = yarvel.RobustIKSolver(arm7, "tool", time_budget=0.0, max_attempts=5)
    q0 = np.array([0.2, 0.5, -0.3, -1.2, 0.4, 1.0, 0.1])
    poses = np.repeat(
        yarvel.ForwardKinematics(arm7, "tool").compute(q0).as_matrix()[None], 3, axis=0
    )
    threads = []
    solver.solve_path(poses, q0, progress=lambda i, r: threads.append(threading.get_ident()))
    assert threads == [threading.get_ident()] * 3


# --- task tolerances, the free axis and the cone ---------------------------------


def about_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])


def shifted(x, y, z):
    move = np.eye(4)
    move[:3, 3] = x, y, z
    return move


def tilt_of_z(reached, target):
    return np.arccos(np.clip(reached[:3, 2] @ target[:3, 2], -1.0, 1.0))


INF = float("inf")
# How a solver is told the task, the target's move the task leaves free, and what
# forward kinematics must find: (distance bound, per-axis position bounds in the
# target's axes, tilt bound of z or None for the full angle).
# fmt: off
TASKS = {
    "free z property": (lambda s: setattr(s, "free_rotation_axis", "z"), about_z(2.0),
                        1e-5, None, 1e-5),
    "free z keyword": ({"free_rotation_axis": "z"}, about_z(-2.5), 1e-5, None, 1e-5),
    "cone": (lambda s: setattr(s, "cone", 0.2), about_z(1.0), 1e-5, None, 0.2),
    "rotation tolerances": (
        lambda s: s.set_tolerances(rotation=(1e-5, 1e-5, INF)), about_z(1.5), 1e-5, None,
        np.sqrt(2) * 1e-5),
    "millimetre across": ({"position_tolerances": [1e-3, 1e-3, 1e-5]}, shifted(8e-4, -8e-4, 0),
                          INF, (1e-3, 1e-3, 1e-5), None),
}
# fmt: on


@pytest.mark.parametrize("setup, move, distance, axes, tilt", TASKS.values(), ids=TASKS)
def test_robust_tasks_bound_their_components_only(arm7, setup, move, distance, axes, tilt):
    keywords = setup if isinstance(setup, dict) else {}
    solver = yarvel.RobustIKSolver(arm7, "tool", time_budget=0.0, max_attempts=100, **keywords)
    if callable(setup):
        setup(solver)
    fk, poses = arm7_targets(arm7, 8)
    for pose in poses:
        target = pose.as_matrix() @ move
        result = solver.solve(target, np.zeros(7))
        assert result.converged
        reached = fk.compute(result.solution).as_matrix()
        offset = target[:3, :3].T @ (target[:3, 3] - reached[:3, 3])
        assert np.linalg.norm(offset) < distance
        assert np.all(np.abs(offset) < (axes or INF))
        if tilt is None:
            assert result.orientation_error < 1e-5
        else:
            assert tilt_of_z(reached, target) < tilt
        assert result.position_error == pytest.approx(np.linalg.norm(offset), abs=1e-12)
        assert result.error_components.shape == (6,)


def test_robust_free_axis_reports_the_rotation_about_it(arm7):
    solver = yarvel.RobustIKSolver(arm7, "tool", free_rotation_axis="z")
    q = np.full(7, 0.3)
    target = yarvel.ForwardKinematics(arm7, "tool").compute(q).as_matrix() @ about_z(0.7)
    result = solver.solve(target, q)
    assert result.converged and result.attempts == 1
    np.testing.assert_array_equal(result.solution, q)  # solved where it stands
    assert result.orientation_error == pytest.approx(0.7)  # still the full angle
    np.testing.assert_allclose(result.error_components, [0, 0, 0, 0, 0, 0.7], atol=1e-12)


def test_robust_task_settings_replace_each_other(arm7):
    solver = yarvel.RobustIKSolver(arm7, "tool")
    assert (solver.free_rotation_axis, solver.cone) == (None, None)
    assert solver.tolerances == {"position": None, "rotation": None, "frame": "target"}
    solver.cone = 0.3
    assert (solver.free_rotation_axis, solver.cone) == ("z", 0.3)
    solver.set_tolerances(position=[1e-3, 1e-3, INF], frame="base")
    assert solver.tolerances == {"position": (1e-3, 1e-3, INF), "rotation": None, "frame": "base"}
    assert solver.cone == 0.3  # position tolerances leave the cone alone
    solver.set_tolerances(rotation=(1e-4, 1e-4, 1e-4))
    assert (solver.free_rotation_axis, solver.cone) == (None, None)
    solver.free_rotation_axis = "x"
    assert solver.tolerances["rotation"] is None
    solver.cone = None  # no cone: the free axis stays
    assert solver.free_rotation_axis == "x"
    solver.free_rotation_axis = None
    assert solver.free_rotation_axis is None


# fmt: off
BAD_TASKS = {
    "short": (lambda s: s.set_tolerances(position=(1e-3, 1e-3)),
              "position takes 3 values (x, y, z), got 2"),
    "NaN": (lambda s: s.set_tolerances(rotation=(1e-3, np.nan, 1e-3)),
            "Rotation tolerances must be positive, or infinite for a free axis; y is nan"),
    "negative": (lambda s: s.set_tolerances(position=(-1e-3, 1e-3, 1e-3)),
                 "Position tolerances must be positive, or infinite for a free axis; x is -0.001"),
    "frame": (lambda s: s.set_tolerances(frame="world"), "frame must be 'target' or 'base', got 'world'"),
    "axis": (lambda s: setattr(s, "free_rotation_axis", "w"),
             "free_rotation_axis must be 'x', 'y', 'z' or None, got 'w'"),
    "cone": (lambda s: setattr(s, "cone", -0.1), "Cone angle must be in (0, pi] radians, got -0.1"),
    "keyword": (lambda s: yarvel.RobustIKSolver(s.get_robot(), "tool", cone=np.nan),
                "Cone angle must be in (0, pi] radians, got nan"),
}
# fmt: on


@pytest.mark.parametrize("act, message", BAD_TASKS.values(), ids=BAD_TASKS)
def test_robust_bad_task_settings_raise_value_error(robust, act, message):
    with pytest.raises(ValueError) as error:
        act(robust)
    assert str(error.value) == message
    assert robust.tolerances == {"position": None, "rotation": None, "frame": "target"}
