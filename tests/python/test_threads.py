"""Python threads and the solvers: which calls release the interpreter lock,
what happens when two threads use one solver, and a robot edited by one
thread while another solves on it."""

import importlib.util
import pathlib
import threading
import time

import numpy as np
import pytest

import yarvel
from conftest import robot_path

pytestmark = pytest.mark.threads

FAR_AWAY = yarvel.Transform.from_position_rpy(np.array([5.0, 5.0, 5.0]), np.zeros(3))


@pytest.fixture
def slow_solver():
    """A solver whose solves of FAR_AWAY last about 0.3 s each."""
    robot = yarvel.Robot.from_urdf_file(robot_path("arm6.urdf"))
    solver = yarvel.RobustIKSolver(robot, "tool0")
    solver.time_budget = 0.3
    solver.num_threads = 1
    return solver


def far_poses(count):
    return np.tile(FAR_AWAY.as_matrix(), (count, 1, 1))


CALLS = {
    "solve": lambda solver: solver.solve(FAR_AWAY, np.zeros(6)),
    "solve_batch": lambda solver: solver.solve_batch(far_poses(1), np.zeros(6)),
    "solve_path": lambda solver: solver.solve_path(far_poses(1), np.zeros(6)),
}


@pytest.mark.parametrize("call", CALLS)
def test_solves_let_other_python_threads_run(slow_solver, call):
    worker = threading.Thread(target=CALLS[call], args=(slow_solver,))
    worker.start()
    ticks = 0
    while worker.is_alive():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    # A call holding the lock for 0.3 s would let this loop run once or twice.
    assert ticks >= 20


SETTERS = [
    lambda solver: setattr(solver, "time_budget", 1.0),
    lambda solver: setattr(solver, "max_attempts", 3),
    lambda solver: setattr(solver, "random_seed", 1),
    lambda solver: setattr(solver, "num_threads", 2),
    lambda solver: setattr(solver, "solver_config", yarvel.SolverConfig()),
    lambda solver: solver.set_position_only(True),
    lambda solver: solver.set_warm_start(np.zeros(6)),
    lambda solver: setattr(solver, "tolerance", 1e-3),
    lambda solver: solver.solve(FAR_AWAY, np.zeros(6)),
    lambda solver: solver.solve_batch(far_poses(1), np.zeros(6)),
    lambda solver: solver.solve_path(far_poses(1), np.zeros(6)),
]


def test_a_solver_busy_solving_refuses_other_calls_until_it_returns(slow_solver):
    worker = threading.Thread(target=slow_solver.solve, args=(FAR_AWAY, np.zeros(6)))
    worker.start()
    time.sleep(0.05)
    try:
        for setter in SETTERS:
            with pytest.raises(RuntimeError, match="the solver is busy: its solve"):
                setter(slow_solver)
        # Reading is fine meanwhile.
        assert slow_solver.time_budget == 0.3
        assert slow_solver.num_joints == 6
    finally:
        worker.join()
    slow_solver.max_attempts = 1
    slow_solver.time_budget = 0.0
    assert slow_solver.solve(FAR_AWAY, np.zeros(6)).attempts == 1


def test_two_threads_may_run_batches_on_one_solver(arm7):
    solver = yarvel.RobustIKSolver(arm7, "tool")
    solver.time_budget = 0.0
    solver.max_attempts = 20
    fk = yarvel.ForwardKinematics(arm7, "tool", "")
    rng = np.random.default_rng(1)
    poses = np.stack([fk.compute(rng.uniform(-1, 1, 7)).as_matrix() for _ in range(30)])
    expected = solver.solve_batch(poses, np.zeros(7)).solutions
    answers = []
    threads = [
        threading.Thread(
            target=lambda: answers.append(solver.solve_batch(poses, np.zeros(7)).solutions)
        )
        for _ in range(3)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(answers) == 3
    for answer in answers:
        np.testing.assert_array_equal(answer, expected)


def test_an_endless_budget_is_refused_before_the_lock_is_let_go(slow_solver):
    slow_solver.max_attempts = 0
    for budget in (np.inf, 1e308):
        slow_solver.time_budget = budget
        for call in CALLS.values():
            with pytest.raises(ValueError, match="over a day and attempt budget is 0"):
                call(slow_solver)


def test_a_robot_edited_while_batches_and_paths_run_changes_no_answer():
    path = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "stress_robot_edits.py"
    module_source = importlib.util.spec_from_file_location("stress_robot_edits", path)
    stress = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(stress)
    stress.scenario(rounds=5)


def test_lookups_follow_links_named_after_add_joint():
    robot = yarvel.Robot("late")
    for name in ("base", "x", "y"):
        robot.add_link(yarvel.Link(name))
    robot.set_root_link("base")
    first = yarvel.Joint("jx", yarvel.JointType.Fixed)
    second = yarvel.Joint("jy", yarvel.JointType.Fixed)
    robot.add_joint(first)
    robot.add_joint(second)
    first.set_parent_link("x")
    first.set_child_link("y")
    second.set_parent_link("y")
    second.set_child_link("x")
    assert robot.get_parent_joint("y").get_name() == "jx"
    assert [joint.get_name() for joint in robot.get_child_joints("y")] == ["jy"]
    # A loop the root cannot reach.
    assert not robot.validate()
