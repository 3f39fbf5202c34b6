"""Link, Joint and Robot: forwarding, copies versus shared objects, and the
Robot conveniences (dof, joint names, joint limits)."""

import gc
import math

import numpy as np
import pytest

import yarvel
from conftest import make_joint, make_robot

JT = yarvel.JointType


# --- Robot conveniences -------------------------------------------------------


def test_empty_robot():
    robot = yarvel.Robot("empty")
    assert robot.get_name() == "empty"
    assert robot.get_root_link() == ""
    assert robot.dof == 0
    assert robot.get_joint_names() == []
    limits = robot.get_joint_limits()
    assert limits.shape == (0, 2) and limits.dtype == np.float64


def test_dof_names_and_limits_cover_actuated_joints_in_insertion_order():
    robot = make_robot(
        [
            ("shoulder", JT.Revolute, (-1.5, 1.5)),
            ("mount", JT.Fixed, None),
            ("wrist", JT.Continuous, None),
        ]
    )
    assert robot.dof == 2
    assert robot.get_joint_names() == ["shoulder", "wrist"]
    limits = robot.get_joint_limits()
    np.testing.assert_array_equal(limits, [[-1.5, 1.5], [-math.inf, math.inf]])
    assert limits.flags.f_contiguous


@pytest.mark.parametrize(
    "joint_type", [JT.Revolute, JT.Continuous, JT.Prismatic, JT.Floating, JT.Planar]
)
def test_every_non_fixed_type_counts_as_one_dof(joint_type):
    robot = make_robot([("a", joint_type, None), ("b", JT.Fixed, None)])
    assert robot.dof == 1
    assert robot.get_joint_names() == ["a"]
    assert [joint.get_name() for joint in robot.get_actuated_joints()] == ["a"]


def test_dof_is_read_only():
    with pytest.raises(AttributeError):
        yarvel.Robot("r").dof = 3


# --- lookups ------------------------------------------------------------------


def test_lookups_of_missing_names_return_none_or_empty_lists():
    robot = make_robot([("j0", JT.Revolute, (-1.0, 1.0))])
    assert robot.get_link("nope") is None
    assert robot.get_joint("nope") is None
    assert robot.get_parent_joint("nope") is None
    assert robot.get_parent_joint("l0") is None
    assert robot.get_child_joints("nope") == []
    assert robot.get_parent_joint("l1").get_name() == "j0"
    assert [joint.get_name() for joint in robot.get_child_joints("l0")] == ["j0"]
    assert robot.validate() is True


def test_validate_reports_through_its_result():
    robot = yarvel.Robot("broken")
    robot.add_link(yarvel.Link("a"))
    robot.set_root_link("missing")
    assert robot.validate() is False


# --- sharing ------------------------------------------------------------------


def test_a_link_added_from_python_is_the_same_object_in_the_robot():
    robot = yarvel.Robot("r")
    link = yarvel.Link("base")
    robot.add_link(link)
    assert robot.get_link("base") is link
    assert robot.get_links()[0] is link

    visual = yarvel.Visual()
    visual.name = "shell"
    robot.get_link("base").add_visual(visual)
    assert [v.name for v in link.get_visuals()] == ["shell"]


def test_links_and_joints_outlive_their_robot_and_robot_keeps_them():
    robot = make_robot([("j0", JT.Revolute, (-1.0, 1.0))])
    joint = robot.get_joint("j0")
    del robot
    gc.collect()
    assert joint.get_name() == "j0"
    assert joint.get_child_link() == "l1"

    robot = yarvel.Robot("r")
    robot.add_link(yarvel.Link("only"))  # the temporary is kept by the robot
    gc.collect()
    assert robot.get_link("only").get_name() == "only"


def test_changing_a_shared_joint_changes_the_robot():
    robot = make_robot([("j0", JT.Revolute, (-1.0, 1.0))])
    limits = yarvel.JointLimits()
    limits.lower, limits.upper = -0.5, 0.25
    robot.get_joint("j0").set_limits(limits)
    np.testing.assert_array_equal(robot.get_joint_limits(), [[-0.5, 0.25]])


# --- copies -------------------------------------------------------------------


def test_link_getters_return_copies():
    link = yarvel.Link("l")
    assert link.get_name() == "l"
    assert link.get_inertial() is None
    assert link.get_visuals() == [] and link.get_collisions() == []

    inertial = yarvel.Inertial()
    inertial.mass = 2.0
    link.set_inertial(inertial)
    inertial.mass = 5.0
    copy = link.get_inertial()
    assert copy.mass == 2.0
    copy.mass = 7.0
    assert link.get_inertial().mass == 2.0

    visual, collision = yarvel.Visual(), yarvel.Collision()
    link.add_visual(visual)
    link.add_collision(collision)
    link.get_visuals()[0].name = "changed"
    link.get_collisions()[0].name = "changed"
    assert link.get_visuals()[0].name == ""
    assert link.get_collisions()[0].name == ""


def test_joint_defaults_and_copies():
    joint = yarvel.Joint("j", JT.Prismatic)
    assert joint.get_name() == "j"
    assert joint.get_type() is JT.Prismatic
    assert (joint.get_parent_link(), joint.get_child_link()) == ("", "")
    assert repr(joint.get_origin()).startswith("Transform(pos=[0.000000, 0.000000, 0.000000]")
    np.testing.assert_array_equal(joint.get_axis(), [0.0, 0.0, 1.0])
    assert joint.get_limits() is None and joint.get_dynamics() is None
    assert joint.is_actuated()
    assert not yarvel.Joint("f", JT.Fixed).is_actuated()

    limits = yarvel.JointLimits()
    limits.upper = 1.0
    joint.set_limits(limits)
    copy = joint.get_limits()
    assert copy.upper == 1.0
    copy.upper = 2.0
    assert joint.get_limits().upper == 1.0

    dynamics = yarvel.JointDynamics()
    dynamics.damping = 0.5
    joint.set_dynamics(dynamics)
    assert joint.get_dynamics().damping == 0.5

    axis = joint.get_axis()
    axis[0] = 9.0
    np.testing.assert_array_equal(joint.get_axis(), [0.0, 0.0, 1.0])
    origin = joint.get_origin()
    joint.set_origin(yarvel.Transform.from_position_rpy(np.ones(3), np.zeros(3)))
    np.testing.assert_array_equal(origin.translation(), [0.0, 0.0, 0.0])


def test_joint_axis_is_stored_unnormalised_and_moves_the_child():
    joint = yarvel.Joint("slide", JT.Prismatic)
    joint.set_axis(np.array([2, 0, 0]))  # int64 converts
    np.testing.assert_array_equal(joint.get_axis(), [2.0, 0.0, 0.0])
    np.testing.assert_allclose(joint.get_transform(0.5).translation(), [1.0, 0.0, 0.0])

    turn = make_joint("turn", JT.Revolute, "a", "b", xyz=(1.0, 0.0, 0.0))
    pose = turn.get_transform(math.pi / 2)
    np.testing.assert_allclose(pose.translation(), [1.0, 0.0, 0.0])
    np.testing.assert_allclose(pose.rotation()[:2, :2], [[0, -1], [1, 0]], atol=1e-12)


def test_joint_type_argument_converts_ints_that_name_a_member():
    assert yarvel.Joint("j", 1).get_type() is JT.Revolute
    for bad in (9, -1, None, "Revolute", yarvel.GeometryType.Box):
        with pytest.raises(TypeError):
            yarvel.Joint("j", bad)


@pytest.mark.parametrize(
    "call",
    [
        lambda: yarvel.Joint("j", JT.Revolute).set_axis([1.0, 0.0, 0.0]),
        lambda: yarvel.Joint("j", JT.Revolute).set_axis(np.zeros(2)),
        lambda: yarvel.Joint("j", JT.Revolute).set_axis(None),
        lambda: yarvel.Joint("j", JT.Revolute).set_limits(None),
        lambda: yarvel.Joint("j", JT.Revolute).get_transform(None),
        lambda: yarvel.Joint("j", JT.Revolute).get_transform(np.zeros(2)),
        lambda: yarvel.Joint(None, JT.Revolute),
        lambda: yarvel.Link(None),
        lambda: yarvel.Link("l").add_visual(yarvel.Collision()),
        lambda: yarvel.Link("l").set_inertial(None),
        lambda: yarvel.Robot("r").add_link(None),
        lambda: yarvel.Robot("r").add_joint(yarvel.Link("l")),
        lambda: yarvel.Robot("r").get_link(None),
        lambda: yarvel.Robot("r").get_link(3),
        lambda: yarvel.Robot(),
    ],
)
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# --- repr -----------------------------------------------------------------------


def test_reprs_name_the_object_and_its_counts(arm7):
    assert repr(arm7) == "Robot(name='arm7', root='base_link', links=13, joints=12, dof=9)"
    assert repr(yarvel.Robot("empty")) == "Robot(name='empty', root='', links=0, joints=0, dof=0)"
    assert repr(arm7.get_link("base_link")).startswith("Link(name='base_link', visuals=")
    assert repr(yarvel.Link("bare")) == "Link(name='bare', visuals=0, collisions=0, inertial=False)"
    limits = yarvel.JointLimits()
    limits.lower, limits.upper, limits.effort, limits.velocity = -2.5, 2.5, 87.0, 2.175
    assert repr(limits) == "JointLimits(lower=-2.5, upper=2.5, effort=87, velocity=2.175)"


@pytest.mark.parametrize(
    "joint, expected",
    [
        (make_joint("j1", JT.Revolute, "a", "b", limits=(-2.5, 2.5)),
         "Joint(name='j1', type=Revolute, parent='a', child='b', limits=[-2.5, 2.5])"),
        (make_joint("f", JT.Fixed, "a", "b"), "Joint(name='f', type=Fixed, parent='a', child='b')"),
        (make_joint("s", JT.Prismatic, "a", "b", limits=(0.0, 0.04)),
         "Joint(name='s', type=Prismatic, parent='a', child='b', limits=[0, 0.04])"),
        (yarvel.Joint("loose", JT.Continuous), "Joint(name='loose', type=Continuous, parent='', child='')"),
    ],
)  # fmt: skip
def test_joint_repr_shows_type_links_and_limits(joint, expected):
    assert repr(joint) == expected
