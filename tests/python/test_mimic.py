"""Mimic joints and continuous joints through the Python module: the JointMimic
record, the robot's degrees of freedom, a chain's slots and bounds, and that
forward kinematics and the robust solver keep the coupling."""

import math
import pathlib
import re

import numpy as np
import pytest

import yarvel
from yarvel.cli import _robots
from yarvel.cli import info as cli_info

JT = yarvel.JointType

# A continuous palm (its <limit> gives only effort and velocity), a prismatic
# left finger, the right finger mirroring it, and a knuckle on the right finger
# following the palm at half speed.
GRIPPER = """<robot name="gripper">
  <link name="base"/><link name="palm_link"/><link name="left"/><link name="right"/>
  <link name="right_tip"/>
  <joint name="palm" type="continuous"><parent link="base"/><child link="palm_link"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit effort="10" velocity="2"/></joint>
  <joint name="finger_left" type="prismatic"><parent link="palm_link"/><child link="left"/>
    <origin xyz="0.05 0.02 0.1"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.04" effort="10" velocity="1"/></joint>
  <joint name="finger_right" type="prismatic"><parent link="palm_link"/><child link="right"/>
    <origin xyz="0.05 -0.02 0.1" rpy="0.1 0 0"/><axis xyz="0 0.6 0.8"/>
    <limit lower="-0.02" upper="0.01" effort="10" velocity="1"/>
    <mimic joint="finger_left" multiplier="-1" offset="0.01"/></joint>
  <joint name="knuckle" type="revolute"><parent link="right"/><child link="right_tip"/>
    <origin xyz="0 0 0.05"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" effort="1" velocity="1"/>
    <mimic joint="palm" multiplier="0.5" offset="0.1"/></joint>
</robot>"""


@pytest.fixture
def gripper():
    return yarvel.Robot.from_urdf_string(GRIPPER)


def without_mimics(robot_text):
    return yarvel.Robot.from_urdf_string(re.sub(r"<mimic [^>]*/>", "", robot_text))


def test_joint_mimic_record_and_joint_accessors():
    mimic = yarvel.JointMimic("lead")
    assert (mimic.joint, mimic.multiplier, mimic.offset) == ("lead", 1.0, 0.0)
    assert repr(yarvel.JointMimic("lead", -1, 0.01)) == (
        "JointMimic(joint='lead', multiplier=-1, offset=0.01)"
    )
    joint = yarvel.Joint("j", JT.Revolute)
    assert joint.get_mimic() is None
    joint.set_mimic(yarvel.JointMimic("a", 2.0, 0.5))
    copy = joint.get_mimic()
    copy.multiplier = 7.0  # a copy: the joint keeps its own
    assert (joint.get_mimic().joint, joint.get_mimic().multiplier) == ("a", 2.0)
    joint.set_mimic("b", offset=0.25)
    assert (joint.get_mimic().joint, joint.get_mimic().multiplier, joint.get_mimic().offset) == (
        "b",
        1.0,
        0.25,
    )
    assert "mimics='b'" in repr(joint)
    joint.clear_mimic()
    assert joint.get_mimic() is None


def test_robot_degrees_of_freedom_leave_mimics_out(gripper):
    assert gripper.get_joint("finger_right").get_mimic().offset == 0.01
    assert [joint.get_name() for joint in gripper.get_actuated_joints()] == [
        "palm",
        "finger_left",
        "finger_right",
        "knuckle",
    ]
    assert gripper.dof == 2
    assert gripper.get_joint_names() == ["palm", "finger_left"]
    assert [joint.get_name() for joint in gripper.get_independent_joints()] == [
        "palm",
        "finger_left",
    ]
    # The continuous palm is unbounded; its <limit> stays on the joint.
    np.testing.assert_array_equal(gripper.get_joint_limits(), [[-math.inf, math.inf], [0, 0.04]])
    assert gripper.get_joint("palm").get_limits().effort == 10.0
    assert "dof=2" in repr(gripper)


@pytest.mark.parametrize(
    "mimic, refused",
    [
        ('<mimic joint="finger_left"/>', False),
        ('<mimic joint="nobody"/>', True),
        ('<mimic joint="knuckle"/>', True),  # a slide cannot follow a turn
        ('<mimic joint="finger_right"/>', True),  # itself
    ],
)
def test_validation_of_a_mimic(gripper, mimic, refused):
    text = GRIPPER.replace('<mimic joint="finger_left" multiplier="-1" offset="0.01"/>', mimic)
    if refused:
        with pytest.raises(RuntimeError, match="URDF parse error"):
            yarvel.Robot.from_urdf_string(text)
        gripper.get_joint("finger_right").set_mimic(
            yarvel.JointMimic(re.search(r'joint="(\w+)"', mimic).group(1))
        )
        assert gripper.validate() is False
    else:
        assert yarvel.Robot.from_urdf_string(text).validate() is True


@pytest.mark.parametrize(
    "end, names, bounds",
    [
        # palm: unbounded, narrowed by the knuckle to (-1 - 0.1) / 0.5 .. (1 - 0.1) / 0.5;
        # finger_left (off the chain): by the right finger to -(0.01 - 0.01) .. 0.03.
        ("right_tip", ["palm", "finger_left"], [[-2.2, 1.8], [0.0, 0.03]]),
        ("left", ["palm", "finger_left"], [[-math.inf, math.inf], [0.0, 0.04]]),
    ],
)
def test_chain_slots_and_bounds(gripper, end, names, bounds):
    chain = yarvel.KinematicChain(gripper, end)
    assert chain.get_num_joints() == len(names)
    assert [joint.get_name() for joint in chain.get_joints()] == names
    np.testing.assert_allclose(chain.get_joint_limits(), bounds, rtol=0, atol=1e-15)
    lower, upper = _robots.sampling_ranges(chain)
    np.testing.assert_allclose(
        lower,
        np.where(
            np.isfinite(chain.get_joint_limits()[:, 0]), chain.get_joint_limits()[:, 0], -math.pi
        ),
    )
    assert _robots.inside_limits(chain, lower) and _robots.inside_limits(chain, upper)
    assert not _robots.inside_limits(chain, upper + 0.01)


def decoupled_values(q):
    """Values of palm, finger_right and knuckle on the chain to right_tip."""
    palm, left = q
    return np.array([palm, -1 * left + 0.01, 0.5 * palm + 0.1])


def test_forward_kinematics_and_the_robust_solver_keep_the_coupling(gripper):
    fk = yarvel.ForwardKinematics(gripper, "right_tip")
    plain = yarvel.ForwardKinematics(without_mimics(GRIPPER), "right_tip")
    assert plain.num_joints == 3
    rng = np.random.default_rng(4)
    qs = [np.array([rng.uniform(-2.2, 1.8), rng.uniform(0.0, 0.03)]) for _ in range(5)]
    for q in qs:
        np.testing.assert_allclose(
            fk.compute(q).as_matrix(),
            plain.compute(decoupled_values(q)).as_matrix(),
            rtol=0,
            atol=1e-12,
        )
    # The left finger, a side branch here, moves with its slot.
    left = fk.compute_all_link_transforms(qs[0])["left"].as_matrix()
    np.testing.assert_allclose(
        left, yarvel.ForwardKinematics(gripper, "left").compute(qs[0]).as_matrix(), atol=1e-12
    )

    solver = yarvel.RobustIKSolver(gripper, "right_tip")
    solver.time_budget = 0.0
    solver.max_attempts = 50
    assert solver.num_joints == 2
    poses = np.array([fk.compute(q).as_matrix() for q in qs])
    batch = solver.solve_batch(poses, np.zeros(2))
    for pose, solution in zip(poses, batch.solutions, strict=True):
        np.testing.assert_allclose(fk.compute(solution).as_matrix(), pose, atol=1e-5)
        np.testing.assert_allclose(
            fk.compute(solution).as_matrix(),
            plain.compute(decoupled_values(solution)).as_matrix(),
            atol=1e-12,
        )
        bounds = fk.get_chain().get_joint_limits()
        assert np.all(bounds[:, 0] <= solution) and np.all(solution <= bounds[:, 1])


def test_a_continuous_joint_limited_only_in_effort_reaches_a_large_angle():
    robot = yarvel.Robot.from_urdf_string(GRIPPER)
    fk = yarvel.ForwardKinematics(robot, "left")
    target = fk.compute(np.array([3.0, 0.02]))
    solver = yarvel.RobustIKSolver(robot, "left")
    solver.time_budget = 0.0
    solver.max_attempts = 20
    result = solver.solve(target, np.zeros(2))
    assert result.converged
    np.testing.assert_allclose(
        fk.compute(result.solution).as_matrix(), target.as_matrix(), atol=1e-5
    )


def test_info_counts_mimic_joints_apart():
    vendor = pathlib.Path(__file__).resolve().parent / "data" / "vendor_arm.urdf"
    robot = yarvel.Robot.from_urdf_file(str(vendor))
    data = cli_info.info_data(robot)
    assert (data["actuated_joints"], data["dof"], data["fixed_joints"]) == (
        8,
        7,
        data["joints"] - 8,
    )
    finger = next(
        joint for joint in data["actuated"] if joint["name"] == "gripper_right_finger_joint"
    )
    assert finger["mimic"] == {"joint": "gripper_finger_joint", "multiplier": 1.0, "offset": 0.0}
