"""Task-based IK and the differential step from Python: several targets at once,
frozen joints, argument checks, and a control loop that follows a moving target."""

import numpy as np
import pytest

import yarvel
from conftest import robot_path


@pytest.fixture(scope="module")
def arm7():
    return yarvel.URDFParser().parse_file(robot_path("arm7.urdf"))


def poses_at(solver, robot, q):
    """Each link's pose at q as a 4x4 matrix, by name."""
    tree = yarvel.TreeKinematics(robot)
    poses = tree.compute_poses(q)
    return {name: np.asarray(poses[i]) for i, name in enumerate(tree.link_names)}


def test_two_frame_tasks_are_met_and_frozen_joints_keep_their_values(arm7):
    solver = yarvel.TaskIKSolver(arm7)
    solver.freeze(["joint1"])
    assert solver.frozen_joints == ["joint1"]
    rng = np.random.default_rng(1)
    q_goal = rng.uniform(solver.lower_bounds, solver.upper_bounds)
    q_goal[0] = 0.4
    poses = poses_at(solver, arm7, q_goal)
    tasks = [
        yarvel.FrameTask("tool", poses["tool"]),
        yarvel.FrameTask(
            "finger_left",
            np.linalg.inv(poses["hand"]) @ poses["finger_left"],
            relative_to="hand",
            position_only=True,
        ),
    ]
    q0 = np.zeros(solver.num_joints)
    q0[0] = 0.4
    result = solver.solve(tasks, q0, posture=yarvel.PostureTask(np.zeros(solver.num_joints)))
    assert result.converged, result.message
    assert result.solution[0] == 0.4
    assert [report.converged for report in result.tasks] == [True, True]
    reached = poses_at(solver, arm7, result.solution)["tool"]
    assert np.linalg.norm(reached[:3, 3] - poses["tool"][:3, 3]) < 1e-5


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, q: s.solve([yarvel.FrameTask("nowhere", yarvel.Transform())], q), "nowhere"),
        (
            lambda s, q: s.solve([yarvel.FrameTask("tool", yarvel.Transform(), weight=-1)], q),
            "weight",
        ),
        (lambda s, q: s.solve([yarvel.FrameTask("tool", np.eye(4))], q[:3]), "Start vector"),
        (lambda s, q: s.freeze(["flange_joint"]), "flange_joint"),
        (lambda s, q: yarvel.FrameTask("tool", np.eye(4), free_axis="w"), "free_axis"),
        (lambda s, q: yarvel.DifferentialIK(s).step(q, [], 0.0), "Time step"),
    ],
)
def test_bad_arguments_raise_value_error(arm7, call, message):
    solver = yarvel.TaskIKSolver(arm7)
    with pytest.raises(ValueError, match=message):
        call(solver, np.zeros(solver.num_joints))


def test_a_python_control_loop_follows_a_moving_target(arm7):
    solver = yarvel.TaskIKSolver(arm7)
    step = yarvel.DifferentialIK(solver)
    q = np.array([0.0, -0.3, 0.0, 1.8, 0.0, 1.6, 0.7, 0.02, 0.02])
    start = poses_at(solver, arm7, q)["tool"]
    task = yarvel.FrameTask("tool", start)
    posture = yarvel.PostureTask(q.copy(), weight=1e-4)
    worst = 0.0
    for i in range(1, 501):
        target = start[:3, 3] + 0.05 * np.array([np.sin(i * 1e-3 * 5.0), 0.0, 0.0])
        pose = start.copy()
        pose[:3, 3] = target
        task.target = pose
        v = step.step(q, [task], 1e-3, posture=posture)
        assert np.all(np.abs(v) <= step.velocity_limits + 1e-9)
        q = q + v * 1e-3
        reached = poses_at(solver, arm7, q)["tool"][:3, 3]
        worst = max(worst, np.linalg.norm(reached - target))
    assert worst < 1e-3
