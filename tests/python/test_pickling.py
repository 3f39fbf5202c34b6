"""Robots, records, transforms and solvers survive pickle and deepcopy.

Programs that spread work over processes send these objects to their workers
by pickling them; a copy must be the same model (every record of every link
and joint) and an independent one, and a solver must give the same answers.
"""

import copy
import pickle

import numpy as np
import pytest

import yarvel
from conftest import robot_path

COPIERS = {
    "pickle": lambda value: pickle.loads(pickle.dumps(value)),
    "deepcopy": copy.deepcopy,
}


def record_fields(record):
    """Every field of a record (what the pickling keeps), as comparable values."""
    from yarvel._pickling import RECORD_FIELDS

    values = {}
    for name in RECORD_FIELDS[type(record)]:
        value = getattr(record, name)
        if type(value) in RECORD_FIELDS:
            value = record_fields(value)
        elif isinstance(value, yarvel.Transform):
            value = value.as_matrix().tolist()
        elif isinstance(value, np.ndarray):
            value = value.tolist()
        values[name] = value
    return values


def model_of(robot):
    """The whole model as plain values: equal models give equal results."""

    def maybe(record):
        return None if record is None else record_fields(record)

    links = [
        (
            link.get_name(),
            maybe(link.get_inertial()),
            [record_fields(v) for v in link.get_visuals()],
            [record_fields(c) for c in link.get_collisions()],
        )
        for link in robot.get_links()
    ]
    joints = [
        (
            j.get_name(),
            j.get_type(),
            j.get_parent_link(),
            j.get_child_link(),
            j.get_origin().as_matrix().tolist(),
            j.get_axis().tolist(),
            maybe(j.get_limits()),
            maybe(j.get_dynamics()),
            maybe(j.get_mimic()),
        )
        for j in robot.get_joints()
    ]
    return robot.get_name(), robot.get_root_link(), links, joints


@pytest.fixture
def decorated_arm7():
    """arm7 with the records a URDF may carry but arm7's file does not."""
    robot = yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))
    visual = yarvel.Visual()
    visual.name = "shell"
    visual.color = np.array([0.1, 0.2, 0.3, 1.0])
    visual.material_name = "grey"
    visual.geometry.type = yarvel.Mesh
    visual.geometry.mesh_filename = "package://arm/shell.stl"
    visual.geometry.mesh_scale = np.array([0.001, 0.001, 0.001])
    robot.get_link("tool").add_visual(visual)
    dynamics = yarvel.JointDynamics()
    dynamics.damping, dynamics.friction = 0.5, 0.25
    robot.get_joints()[1].set_dynamics(dynamics)
    return robot


@pytest.mark.parametrize("copier", COPIERS)
def test_a_robot_copy_is_the_same_model_and_independent(decorated_arm7, copier):
    robot = decorated_arm7
    visuals = len(robot.get_link("tool").get_visuals())
    clone = COPIERS[copier](robot)
    assert clone is not robot and model_of(clone) == model_of(robot)
    assert clone.validate() and clone.find_problem() is None
    q = np.linspace(-0.5, 0.5, 7)
    np.testing.assert_array_equal(
        yarvel.ForwardKinematics(clone, "tool").compute(q).as_matrix(),
        yarvel.ForwardKinematics(robot, "tool").compute(q).as_matrix(),
    )
    clone.get_link("tool").add_visual(yarvel.Visual())
    assert len(robot.get_link("tool").get_visuals()) == visuals


def test_a_robot_with_mimic_joints_keeps_them():
    robot = yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))
    robot.get_joint("finger_right_joint").set_mimic("finger_left_joint", 1.0, 0.0)
    clone = COPIERS["pickle"](robot)
    assert model_of(clone) == model_of(robot)
    assert clone.dof == robot.dof == 8


# fmt: off
RECORDS = {
    "JointLimits": lambda: _filled(yarvel.JointLimits(), lower=-1.0, upper=2.0, effort=3.0, velocity=4.0),
    "JointMimic": lambda: yarvel.JointMimic("j1", 2.0, -0.5),
    "Geometry": lambda: _filled(yarvel.Geometry(), type=yarvel.Cylinder, cylinder_radius=0.1,
                                cylinder_length=0.3),
    "Collision": lambda: _filled(yarvel.Collision(), name="c",
                                 origin=yarvel.Transform.from_position_rpy(np.ones(3), np.ones(3))),
    "Inertial": lambda: _filled(yarvel.Inertial(), mass=2.5, inertia=np.diag([1.0, 2.0, 3.0])),
    "Visual without colour": lambda: _filled(yarvel.Visual(), name="v"),
    "SolverConfig": lambda: _filled(yarvel.SolverConfig(), max_iterations=7, tolerance=1e-9,
                                    enable_adaptive_regularization=True,
                                    max_adaptive_regularization=0.3),
}
# fmt: on


def _filled(record, **fields):
    for name, value in fields.items():
        setattr(record, name, value)
    return record


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("record", RECORDS)
def test_records_copy_every_field(record, copier):
    original = RECORDS[record]()
    clone = COPIERS[copier](original)
    assert type(clone) is type(original) and clone is not original
    assert record_fields(clone) == record_fields(original)


SOLVERS = {
    "robust": lambda robot: _robust(robot),
    "robust, position only": lambda robot: _robust(robot, position_only=True),
    "robust, task": lambda robot: _robust(robot, task=True),
    "sqp": lambda robot: _sqp(robot),
}


def _robust(robot, position_only=False, task=False):
    config = yarvel.SolverConfig()
    config.max_iterations = 25
    # fmt: off
    solver = yarvel.RobustIKSolver(robot, "tool", "link1", time_budget=0.0, max_attempts=30,
                                   random_seed=9, distance_mode=True, num_threads=1,
                                   position_tolerance=1e-6, solver_config=config)
    # fmt: on
    solver.set_position_only(position_only)
    solver.budget_clock = "wall"
    solver.posture_target = np.linspace(-0.2, 0.2, 6)
    solver.posture_weight = 0.5
    solver.limit_avoidance_weight = 0.25
    solver.path_limit_avoidance = True
    solver.path_tracks = 4
    if task:
        solver.set_tolerances(position=(1e-3, float("inf"), 1e-5), frame="base")
        solver.cone = 0.3
    return solver


def _sqp(robot):
    solver = yarvel.SQPIKSolver(robot, "tool")
    solver.tolerance = 1e-8
    solver.set_orientation_only(True)
    return solver


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("solver", SOLVERS)
def test_a_solver_copy_keeps_chain_and_settings_and_answers_alike(arm7, solver, copier):
    original = SOLVERS[solver](arm7)
    clone = COPIERS[copier](original)
    assert type(clone) is type(original)
    assert (clone.get_end_link(), clone.get_base_link()) == (
        original.get_end_link(),
        original.get_base_link(),
    )
    assert (clone.is_position_only(), clone.is_orientation_only()) == (
        original.is_position_only(),
        original.is_orientation_only(),
    )
    assert record_fields(clone.get_solver_config()) == record_fields(original.get_solver_config())
    assert model_of(clone.get_robot()) == model_of(arm7)
    if isinstance(original, yarvel.RobustIKSolver):
        from yarvel._pickling import ROBUST_SETTINGS

        for name in (*ROBUST_SETTINGS, "distance_mode", "tolerances", "free_rotation_axis", "cone"):
            assert np.array_equal(getattr(clone, name), getattr(original, name)), name
        fk = yarvel.ForwardKinematics(arm7, "tool", "link1")
        poses = np.array([fk.compute(np.full(6, v)).as_matrix() for v in (0.1, 0.4, 0.7)])
        np.testing.assert_array_equal(
            clone.solve_batch(poses).solutions, original.solve_batch(poses).solutions
        )


def test_solvers_pickled_together_share_one_robot_copy(arm7):
    first, second = COPIERS["pickle"]([_robust(arm7), _sqp(arm7)])
    assert first.get_robot() is second.get_robot()
