"""Shared fixtures and helpers for the yarvel Python tests.

The tests import the installed package (`pip install .`), never the build tree.
"""

import pathlib

import numpy as np
import pytest

import yarvel

ROBOTS_DIR = pathlib.Path(__file__).resolve().parents[2] / "robots"

# File name -> (base link, end link, DOF of that chain).
EXAMPLE_ROBOTS = {
    "arm7.urdf": ("base_link", "tool", 7),
    "arm6.urdf": ("base_link", "tool0", 6),
    "planar2.urdf": ("base", "tip", 2),
}


def robot_path(name):
    return str(ROBOTS_DIR / name)


@pytest.fixture
def planar2():
    return yarvel.Robot.from_urdf_file(robot_path("planar2.urdf"))


@pytest.fixture
def arm7():
    return yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))


def make_joint(name, joint_type, parent, child, xyz=(0.0, 0.0, 0.0), limits=None):
    joint = yarvel.Joint(name, joint_type)
    joint.set_parent_link(parent)
    joint.set_child_link(child)
    joint.set_origin(yarvel.Transform.from_position_rpy(np.array(xyz, float), np.zeros(3)))
    if limits is not None:
        joint_limits = yarvel.JointLimits()
        joint_limits.lower, joint_limits.upper = limits
        joint.set_limits(joint_limits)
    return joint


def make_robot(joint_descriptions):
    """A serial robot built in code: joint i connects link i to link i+1.

    `joint_descriptions` is a list of (name, type, limits or None); every joint sits
    0.5 m along X from its parent.
    """
    robot = yarvel.Robot("built")
    for index in range(len(joint_descriptions) + 1):
        robot.add_link(yarvel.Link(f"l{index}"))
    for index, (name, joint_type, limits) in enumerate(joint_descriptions):
        robot.add_joint(
            make_joint(name, joint_type, f"l{index}", f"l{index + 1}", (0.5, 0, 0), limits)
        )
    robot.set_root_link("l0")
    return robot


def random_configuration(chain, rng, margin=0.1):
    """Joint values drawn inside the limits of the chain's joints (within
    +/- pi for joints without limits), `margin` away from each limit."""
    lower, upper = [], []
    for joint in chain.get_joints():
        limits = joint.get_limits()
        lower.append(max(limits.lower, -np.pi) if limits else -np.pi)
        upper.append(min(limits.upper, np.pi) if limits else np.pi)
    return rng.uniform(np.array(lower) + margin, np.array(upper) - margin)


def _vee(skew):
    return 0.5 * np.array(
        [skew[2, 1] - skew[1, 2], skew[0, 2] - skew[2, 0], skew[1, 0] - skew[0, 1]]
    )


def numeric_jacobian(fk, q, jacobian_type, target_link="", step=1e-6):
    """Central differences of forward kinematics: linear velocity from the
    position, angular velocity from dR R^T, both in base coordinates; the
    Geometric kind re-expresses them in the target link's frame."""
    def pose(values):
        if target_link:
            return fk.compute_to_link(values, target_link)
        return fk.compute(values)

    rotation = pose(q).rotation()
    columns = []
    for i in range(len(q)):
        offset = np.zeros(len(q))
        offset[i] = step
        plus, minus = pose(q + offset), pose(q - offset)
        linear = (plus.translation() - minus.translation()) / (2 * step)
        rotation_rate = (plus.rotation() - minus.rotation()) / (2 * step)
        angular = _vee(rotation_rate @ rotation.T)
        columns.append(np.concatenate([linear, angular]))
    jacobian = np.array(columns).T.reshape(6, len(q))
    if jacobian_type == yarvel.JacobianType.Geometric:
        jacobian = np.vstack([rotation.T @ jacobian[:3], rotation.T @ jacobian[3:]])
    return jacobian
