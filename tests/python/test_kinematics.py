"""KinematicChain, ForwardKinematics and JacobianCalculator from Python:
keyword names and defaults, argument conversion, errors and lifetimes."""

import gc
import math

import numpy as np
import pytest

import yarvel
from conftest import make_robot, robot_path

JT = yarvel.JointType
# fmt: off
ARM7_CHAIN_LINKS = ["base_link", "link1", "link2", "link3", "link4", "link5", "link6", "link7",
                    "flange", "tool"]
# fmt: on


# --- KinematicChain -----------------------------------------------------------


def test_chain_defaults_to_the_root_link(arm7):
    chain = yarvel.KinematicChain(arm7, "tool")
    assert chain.get_base_link() == "base_link"
    assert chain.get_end_link() == "tool"
    assert chain.get_num_joints() == 7
    assert chain.get_link_names() == ARM7_CHAIN_LINKS
    assert [joint.get_name() for joint in chain.get_joints()] == [f"joint{i}" for i in range(1, 8)]
    all_joints = chain.get_all_joints()
    assert [joint.get_name() for joint in all_joints][-2:] == ["flange_joint", "tool_joint"]
    transforms = chain.get_static_transforms()
    assert len(transforms) == len(all_joints)
    np.testing.assert_allclose(transforms[0].as_matrix(), all_joints[0].get_origin().as_matrix())


def test_chain_keywords_and_positional_base(arm7):
    by_keyword = yarvel.KinematicChain(robot=arm7, end_link="tool", base_link="link2")
    positional = yarvel.KinematicChain(arm7, "tool", "link2")
    assert by_keyword.get_base_link() == positional.get_base_link() == "link2"
    assert positional.get_end_link() == "tool"
    assert positional.get_num_joints() == 5


def test_chain_joints_are_the_robot_joints(arm7):
    chain = yarvel.KinematicChain(arm7, "tool")
    joint = arm7.get_joint("joint3")
    assert chain.get_joints()[2] is joint


@pytest.mark.parametrize("constructor", [yarvel.KinematicChain, yarvel.ForwardKinematics,
                                         yarvel.JacobianCalculator, yarvel.SQPIKSolver])  # fmt: skip
def test_constructor_errors(arm7, constructor):
    with pytest.raises(ValueError):
        constructor(arm7, "no_such_link")
    with pytest.raises(ValueError):
        constructor(arm7, "tool", "no_such_link")
    with pytest.raises(TypeError):
        constructor(None, "tool")
    with pytest.raises(TypeError):
        constructor(arm7, None)
    with pytest.raises(TypeError):
        constructor(arm7, "tool", base_link=None)
    with pytest.raises(TypeError):
        constructor("arm7.urdf", "tool")


def test_base_that_is_not_an_ancestor_is_a_runtime_error(arm7):
    for constructor in (yarvel.KinematicChain, yarvel.ForwardKinematics):
        with pytest.raises(RuntimeError):
            constructor(arm7, "link2", "tool")


def test_objects_keep_their_robot_alive():
    robot = make_robot([("a", JT.Revolute, (-1.0, 1.0)), ("b", JT.Revolute, (-1.0, 1.0))])
    chain = yarvel.KinematicChain(robot, "l2")
    fk = yarvel.ForwardKinematics(robot, "l2")
    jacobian = yarvel.JacobianCalculator(robot, "l2")
    del robot
    gc.collect()
    assert chain.get_num_joints() == 2
    np.testing.assert_allclose(fk.compute(np.zeros(2)).translation(), [1.0, 0.0, 0.0])
    assert jacobian.compute(np.zeros(2)).shape == (6, 2)


# --- ForwardKinematics --------------------------------------------------------


def test_planar_forward_kinematics_by_hand(planar2):
    fk = yarvel.ForwardKinematics(planar2, "tip")
    assert fk.num_joints == fk.get_num_joints() == 2
    np.testing.assert_allclose(fk.compute(np.zeros(2)).translation(), [2.0, 0.0, 0.0], atol=1e-12)
    pose = fk.compute(joint_angles=np.array([math.pi / 2, -math.pi / 2]), check_bounds=True)
    np.testing.assert_allclose(pose.translation(), [1.0, 1.0, 0.0], atol=1e-12)
    link2 = fk.compute_to_link(np.array([math.pi / 2, 0.0]), target_link="link2")
    np.testing.assert_allclose(link2.translation(), [0.0, 1.0, 0.0], atol=1e-12)


def test_joint_arrays_convert_dtype_and_layout(planar2):
    fk = yarvel.ForwardKinematics(planar2, "tip")
    expected = fk.compute(np.array([1.0, 0.0])).as_matrix()
    for q in (
        np.array([1, 0]),
        np.array([1.0, 0.0], dtype=np.float32),
        np.array([[1.0, 9.0], [0.0, 9.0]])[:, 0],
    ):
        np.testing.assert_allclose(fk.compute(q).as_matrix(), expected, atol=1e-7)


class _ArraySubclass(np.ndarray):
    pass


def _read_only(values):
    array = np.array(values)
    array.flags.writeable = False
    return array


# Joint vectors in every form an array argument takes: a plain contiguous float64
# array is read in place, every other form is converted first; all must give the
# same values.
JOINT_VECTOR_FORMS = {
    "read-only": _read_only,
    "strided": lambda values: np.repeat(np.asarray(values, float), 2)[::2],
    "reversed": lambda values: np.asarray(values, float)[::-1][::-1],
    "int64": lambda values: np.round(values).astype(np.int64),
    "float32": lambda values: np.asarray(values, np.float32),
    "subclass": lambda values: np.asarray(values, float).view(_ArraySubclass),
    "with extra entry": lambda values: np.append(values, 9.0),
    "list": list,
    "tuple of ints": lambda values: tuple(int(v) for v in values),
}

JOINT_VECTOR_CALLS = {
    "compute": lambda fk, jac, q: fk.compute(q).as_matrix(),
    "compute_to_link": lambda fk, jac, q: fk.compute_to_link(q, "link4").as_matrix(),
    "all_link_matrices": lambda fk, jac, q: fk.compute_all_link_matrices(q),
    "all_link_transforms": lambda fk, jac, q: np.array(
        [pose.as_matrix() for _, pose in sorted(fk.compute_all_link_transforms(q).items())]
    ),
    "analytic": lambda fk, jac, q: jac.compute(q),
    "geometric": lambda fk, jac, q: jac.compute(q, yarvel.Geometric),
    "geometric of link4": lambda fk, jac, q: jac.compute(q, yarvel.Geometric, "link4"),
    "manipulability": lambda fk, jac, q: jac.get_manipulability(q),
    "condition number of link4": lambda fk, jac, q: jac.get_condition_number(
        q, target_link="link4"
    ),
    "is singular": lambda fk, jac, q: jac.is_singular(q),
}


@pytest.mark.parametrize("form", JOINT_VECTOR_FORMS)
@pytest.mark.parametrize("call", JOINT_VECTOR_CALLS)
def test_every_joint_vector_form_gives_the_same_result(arm7, form, call):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobian = yarvel.JacobianCalculator(arm7, "tool")
    values = [1.0, -1.0, 0.0, 2.0, 1.0, -2.0, 1.0]  # exact in every dtype above
    q = JOINT_VECTOR_FORMS[form](values)
    if form == "with extra entry" and not call.startswith("all_link"):
        with pytest.raises(ValueError):  # only the all-link poses ignore a tail
            JOINT_VECTOR_CALLS[call](fk, jacobian, q)
        return
    expected = JOINT_VECTOR_CALLS[call](fk, jacobian, np.array(values))
    np.testing.assert_array_equal(JOINT_VECTOR_CALLS[call](fk, jacobian, q), expected)


@pytest.mark.parametrize("call", ["all_link_matrices", "analytic", "geometric",
                                  "geometric of link4"])  # fmt: skip
def test_array_results_are_new_arrays_that_later_calls_leave_alone(arm7, call):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobian = yarvel.JacobianCalculator(arm7, "tool")
    first_q, second_q = np.full(7, 0.2), np.full(7, -0.4)
    first = JOINT_VECTOR_CALLS[call](fk, jacobian, first_q)
    kept = first.copy()
    second = JOINT_VECTOR_CALLS[call](fk, jacobian, second_q)
    np.testing.assert_array_equal(first, kept)
    assert not np.array_equal(first, second)
    assert first.flags.owndata and first.flags.writeable and first.dtype == np.float64
    assert first.flags.c_contiguous if first.ndim == 3 else first.flags.f_contiguous
    del fk, jacobian
    gc.collect()
    first.flat[0] = 5.0  # the memory is the array's own, whatever happens to its makers
    assert first.flat[0] == 5.0


def _fixed_only_robot():
    robot = make_robot([("weld", yarvel.JointType.Fixed, None)])
    return robot, yarvel.JacobianCalculator(robot, "l1")


# Array results with empty dimensions, where the strides depend on how a zero
# size enters their product.
EMPTY_SHAPED_RESULTS = {
    "jacobian of a chain without joints (6, 0)": lambda robot, jac: jac.compute(np.zeros(0)),
    "limits of a robot without actuated joints (0, 2)": lambda robot, jac: robot.get_joint_limits(),
    "all link matrices (N, 4, 4)": lambda robot, jac: yarvel.ForwardKinematics(
        robot, "l1"
    ).compute_all_link_matrices(np.zeros(0)),
}


@pytest.mark.parametrize("make", EMPTY_SHAPED_RESULTS)
def test_array_results_have_the_strides_numpy_gives_their_shape(make):
    result = EMPTY_SHAPED_RESULTS[make](*_fixed_only_robot())
    order = "C" if result.ndim == 3 else "F"
    assert result.strides == np.empty(result.shape, order=order).strides
    assert result.flags.owndata and result.dtype == np.float64


@pytest.mark.parametrize(
    "q", [None, np.zeros((1, 2)), [[0.0, 0.0]], 0.0, "00", np.array(["a", "b"]), [0.0, 1j]]
)
def test_joint_arguments_that_are_not_1d_arrays_raise_type_error(planar2, q):
    fk = yarvel.ForwardKinematics(planar2, "tip")
    jacobian = yarvel.JacobianCalculator(planar2, "tip")
    with pytest.raises(TypeError):
        fk.compute(q)
    with pytest.raises(TypeError):
        fk.compute_all_link_transforms(q)
    with pytest.raises(TypeError):
        jacobian.compute(q)


@pytest.mark.parametrize("length", [0, 1, 3])
def test_wrong_joint_vector_length_is_a_value_error(planar2, length):
    fk = yarvel.ForwardKinematics(planar2, "tip")
    with pytest.raises(ValueError):
        fk.compute(np.zeros(length))
    with pytest.raises(ValueError):
        fk.compute_to_link(np.zeros(length), "link2")


def test_check_bounds(planar2):
    fk = yarvel.ForwardKinematics(planar2, "tip")
    outside = np.array([3.5, 0.0])
    fk.compute(outside)
    with pytest.raises(RuntimeError):
        fk.compute(outside, True)
    with pytest.raises(RuntimeError):
        fk.compute_to_link(outside, "link1", check_bounds=True)
    with pytest.raises(RuntimeError):
        fk.compute_all_link_transforms(outside, check_bounds=True)
    for not_a_bool in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            fk.compute(np.zeros(2), not_a_bool)


def test_compute_to_link_needs_a_link_on_the_chain(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    with pytest.raises(ValueError):
        fk.compute_to_link(np.zeros(7), "hand")
    with pytest.raises(ValueError):
        fk.compute_to_link(np.zeros(7), "no_such_link")
    with pytest.raises(TypeError):
        fk.compute_to_link(np.zeros(7), None)


def test_all_link_transforms_is_a_dict_of_every_link_below_the_base(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    q = np.linspace(0.1, 0.7, 7)
    poses = fk.compute_all_link_transforms(q)
    assert isinstance(poses, dict)
    assert set(poses) == {link.get_name() for link in arm7.get_links()}
    np.testing.assert_allclose(poses["tool"].as_matrix(), fk.compute(q).as_matrix(), atol=1e-12)
    for link in ARM7_CHAIN_LINKS:
        np.testing.assert_allclose(
            poses[link].as_matrix(), fk.compute_to_link(q, link).as_matrix(), atol=1e-12
        )


def test_get_chain_returns_a_copy_sharing_joints(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool", "link1")
    chain = fk.get_chain()
    assert isinstance(chain, yarvel.KinematicChain)
    assert chain is not fk.get_chain()
    assert chain.get_base_link() == "link1"
    assert chain.get_joints()[0] is arm7.get_joint("joint2")
    with pytest.raises(AttributeError):
        fk.num_joints = 3


# --- JacobianCalculator -------------------------------------------------------


def test_jacobian_defaults_and_enum_conversion(arm7):
    calculator = yarvel.JacobianCalculator(arm7, "tool")
    q = np.linspace(-0.5, 0.5, 7) + 0.3
    analytic = calculator.compute(q)
    assert analytic.shape == (6, 7) and analytic.flags.f_contiguous
    np.testing.assert_array_equal(analytic, calculator.compute(q, yarvel.JacobianType.Analytic, ""))
    geometric = calculator.compute(joint_angles=q, type=yarvel.Geometric, target_link="tool")
    np.testing.assert_array_equal(calculator.compute(q, 1), geometric)
    assert not np.allclose(analytic, geometric)
    with pytest.raises(TypeError):
        calculator.compute(q, 2)
    with pytest.raises(TypeError):
        calculator.compute(q, None)


def test_default_end_link_off_the_base_leaves_other_targets_usable(arm7):
    calculator = yarvel.JacobianCalculator(arm7, "link2", "link4")  # link2 is above the base
    for _ in range(2):
        with pytest.raises(RuntimeError):
            calculator.compute(np.zeros(3))
        assert calculator.compute(np.zeros(3), target_link="tool").shape == (6, 3)
        with pytest.raises(ValueError):
            calculator.compute(np.zeros(7), target_link="tool")


def test_jacobian_of_an_intermediate_link(arm7):
    calculator = yarvel.JacobianCalculator(arm7, "tool")
    jacobian = calculator.compute(np.zeros(7), target_link="link3")
    assert jacobian.shape == (6, 3)
    with pytest.raises(ValueError):
        calculator.compute(np.zeros(7), target_link="no_such_link")
    with pytest.raises(ValueError):
        calculator.compute(np.zeros(6))


def test_convert_jacobian_is_static_and_round_trips(arm7):
    calculator = yarvel.JacobianCalculator(arm7, "tool")
    fk = yarvel.ForwardKinematics(arm7, "tool")
    q = np.full(7, 0.4)
    pose = fk.compute(q)
    analytic = calculator.compute(q)
    geometric = yarvel.JacobianCalculator.convert_jacobian(
        jacobian=analytic, pose=pose, from_type=yarvel.Analytic, to_type=yarvel.Geometric
    )
    np.testing.assert_allclose(geometric, calculator.compute(q, yarvel.Geometric), atol=1e-12)
    back = yarvel.JacobianCalculator.convert_jacobian(geometric, pose, 1, 0)
    np.testing.assert_allclose(back, analytic, atol=1e-12)
    wide = np.arange(6 * 9, dtype=np.int64).reshape(6, 9)  # any column count, converted dtype
    assert yarvel.JacobianCalculator.convert_jacobian(wide, pose, 0, 0).shape == (6, 9)
    with pytest.raises(ValueError):
        yarvel.JacobianCalculator.convert_jacobian(np.zeros((5, 7)), pose, 0, 1)
    with pytest.raises(TypeError):
        yarvel.JacobianCalculator.convert_jacobian(np.zeros(6), pose, 0, 1)


def test_jacobian_derivative_always_raises(planar2):
    calculator = yarvel.JacobianCalculator(planar2, "tip")
    with pytest.raises(RuntimeError) as error:
        calculator.compute_jacobian_derivative(np.zeros(2), np.zeros(2))
    assert str(error.value) == "computeJacobianDerivative not implemented for Analytical Jacobian"


def test_metrics_of_the_planar_arm(planar2):
    calculator = yarvel.JacobianCalculator(planar2, "tip")
    for q in (np.zeros(2), np.array([0.3, 1.2])):
        jacobian = calculator.compute(q)
        singular_values = np.linalg.svd(jacobian, compute_uv=False)
        smallest = singular_values[-1]
        assert not calculator.is_singular(q, 0.5 * smallest)
        assert calculator.is_singular(joint_angles=q, threshold=2.0 * smallest)
        assert calculator.is_singular(q, 2.0 * smallest, yarvel.Analytic, "tip")
        expected = math.sqrt(np.linalg.det(jacobian.T @ jacobian))
        assert calculator.get_manipulability(q) == pytest.approx(expected, rel=1e-9)
        assert calculator.get_condition_number(q, yarvel.Analytic, "") == pytest.approx(
            singular_values[0] / smallest
        )
    with pytest.raises(TypeError):
        calculator.is_singular(np.zeros(2), "1e-6")


# --- all link poses as one array, readable objects ----------------------------


def test_all_link_matrices_match_the_dict_in_name_order(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    q = np.linspace(0.1, 0.7, 7)
    names = fk.get_all_link_names()
    matrices = fk.compute_all_link_matrices(q)
    assert names[0] == "base_link" and len(set(names)) == len(names)
    assert matrices.shape == (len(names), 4, 4) and matrices.dtype == np.float64
    poses = fk.compute_all_link_transforms(q)
    assert set(names) == set(poses)
    for name, matrix in zip(names, matrices, strict=True):
        np.testing.assert_array_equal(matrix, poses[name].as_matrix())
    with pytest.raises(ValueError):
        fk.compute_all_link_matrices(np.zeros(6))
    with pytest.raises(RuntimeError):
        fk.compute_all_link_matrices(np.full(7, 9.0), check_bounds=True)


@pytest.mark.parametrize("call", JOINT_VECTOR_CALLS)
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_joint_values_are_a_value_error(arm7, call, bad):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobian = yarvel.JacobianCalculator(arm7, "tool")
    q = np.zeros(7)
    q[3] = bad
    with pytest.raises(ValueError, match=f"^joint values must be finite; entry 3 is {bad}$"):
        JOINT_VECTOR_CALLS[call](fk, jacobian, q)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda robot: yarvel.KinematicChain(robot, "tool", "link2"),
         "KinematicChain(base='link2', end='tool', dof=5, joints=7)"),
        (lambda robot: yarvel.ForwardKinematics(robot, "tool"),
         "ForwardKinematics(base='base_link', end='tool', dof=7, links_below_base=13)"),
        (lambda robot: yarvel.JacobianCalculator(robot, "tool"),
         "JacobianCalculator(base='base_link', end='tool')"),
    ],
)  # fmt: skip
def test_repr_names_the_chain_ends_and_sizes(arm7, make, expected):
    assert repr(make(arm7)) == expected


@pytest.mark.parametrize("cls", [yarvel.KinematicChain, yarvel.ForwardKinematics,
                                 yarvel.JacobianCalculator])  # fmt: skip
def test_every_public_method_is_documented(cls):
    assert cls.__doc__
    for name in dir(cls):
        if name.startswith("_") and name != "__init__":
            continue
        member = getattr(cls, name)
        if isinstance(member, property):
            assert member.__doc__, f"{cls.__name__}.{name}"
        elif callable(member):
            # nanobind puts the signature on the first line; the text follows it.
            assert len((member.__doc__ or "").strip().splitlines()) > 1, f"{cls.__name__}.{name}"


# --- batch computation --------------------------------------------------------


def _batch_case(name):
    """A (ForwardKinematics, JacobianCalculator) pair for a bundled arm, or for
    the gripper of test_mimic (prismatic joints and mimic joints, one of them
    a mimic of a joint off the chain)."""
    from test_mimic import GRIPPER

    # fmt: off
    robots = {"arm6": ("arm6.urdf", "tool0"), "arm7": ("arm7.urdf", "tool"),
              "planar2": ("planar2.urdf", "tip"), "gripper": (None, "right_tip")}
    # fmt: on
    path, end = robots[name]
    robot = (
        yarvel.Robot.from_urdf_string(GRIPPER)
        if path is None
        else (yarvel.Robot.from_urdf_file(robot_path(path)))
    )
    return yarvel.ForwardKinematics(robot, end), yarvel.JacobianCalculator(robot, end)


def _single_calls(fk, jacobians, q, kind):
    poses = np.array([fk.compute(row).as_matrix() for row in q]).reshape(-1, 4, 4)
    dof = fk.get_num_joints()
    stacked = np.array([jacobians.compute(row, kind) for row in q]).reshape(-1, 6, dof)
    return poses, stacked


@pytest.mark.parametrize("name", ["arm6", "arm7", "planar2", "gripper"])
@pytest.mark.parametrize("kind", [yarvel.JacobianType.Analytic, yarvel.JacobianType.Geometric])
def test_batches_equal_the_single_calls(name, kind):
    fk, jacobians = _batch_case(name)
    rng = np.random.default_rng(5)
    q = rng.uniform(
        -np.pi, np.pi, size=(13, fk.get_num_joints())
    )  # 13: a partial vector at the end
    poses, stacked = _single_calls(fk, jacobians, q, kind)
    batch_poses = fk.compute_batch(q)
    batch_jacobians = jacobians.compute_batch(q, kind)
    for result in (batch_poses, batch_jacobians):
        assert result.dtype == np.float64 and result.flags.c_contiguous
    np.testing.assert_allclose(batch_poses, poses, rtol=0, atol=1e-14)
    np.testing.assert_allclose(batch_jacobians, stacked, rtol=0, atol=1e-14)


def _strided(q):
    wide = np.zeros((2 * q.shape[0], 2 * q.shape[1]))
    wide[::2, ::2] = q
    return wide[::2, ::2]


@pytest.mark.parametrize("form", [
    np.ascontiguousarray, np.asfortranarray, _strided, lambda q: q[::-1][::-1],
    lambda q: q.tolist(), lambda q: q.astype(np.float32),
    lambda q: _read_only(q),
])  # fmt: skip
def test_batch_takes_any_2d_array_like(arm7, form):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobians = yarvel.JacobianCalculator(arm7, "tool")
    # Values a float32 holds exactly, so that the float32 form converts without a change.
    q = np.random.default_rng(2).uniform(-2, 2, size=(9, 7)).astype(np.float32).astype(np.float64)
    np.testing.assert_array_equal(fk.compute_batch(form(q)), fk.compute_batch(q))
    np.testing.assert_array_equal(jacobians.compute_batch(form(q)), jacobians.compute_batch(q))


def test_empty_batch_gives_empty_arrays(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobians = yarvel.JacobianCalculator(arm7, "tool")
    assert fk.compute_batch(np.zeros((0, 7))).shape == (0, 4, 4)
    assert jacobians.compute_batch(np.zeros((0, 7))).shape == (0, 6, 7)


@pytest.mark.parametrize(("q", "error", "text"), [
    (np.zeros(7), ValueError, r"joint_matrix must be 2-D with shape \(N, 7\), got shape \(7,\)"),
    (np.zeros((2, 7, 1)), ValueError, r"must be 2-D"),
    (np.zeros((3, 6)), ValueError, r"joint_matrix must have shape \(N, 7\), got \(3, 6\)"),
    ("1 2 3", TypeError, "incompatible function arguments"),
    (None, TypeError, "incompatible function arguments"),
])  # fmt: skip
def test_batch_argument_errors(arm7, q, error, text):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobians = yarvel.JacobianCalculator(arm7, "tool")
    with pytest.raises(error, match=text):
        fk.compute_batch(q)
    with pytest.raises(error, match=text):
        jacobians.compute_batch(q)


def test_batch_threads(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    jacobians = yarvel.JacobianCalculator(arm7, "tool")
    q = np.random.default_rng(3).uniform(-2, 2, size=(20001, 7))
    np.testing.assert_array_equal(fk.compute_batch(q, threads=2), fk.compute_batch(q, threads=1))
    np.testing.assert_array_equal(
        jacobians.compute_batch(q, threads=2), jacobians.compute_batch(q, threads=1)
    )
    with pytest.raises(ValueError, match="threads must be 0"):
        fk.compute_batch(q, threads=-1)


# --- TreeKinematics -------------------------------------------------------------


def test_tree_poses_and_jacobians_agree_with_the_chain_of_a_serial_arm(arm7):
    tree = yarvel.TreeKinematics(arm7)
    assert tree.joint_names == arm7.get_joint_names()
    fk = yarvel.ForwardKinematics(arm7, "tool")
    assert tree.link_names == fk.get_all_link_names()
    chain_q = np.linspace(-1.0, 1.0, fk.get_num_joints())
    q = np.zeros(
        tree.num_joints
    )  # the side branches at zero, as compute_all_link_matrices has them
    entries = tree.chain_entries(fk.get_chain())
    q[entries] = chain_q
    np.testing.assert_array_equal(tree.compute_poses(q), fk.compute_all_link_matrices(chain_q))
    calculator = yarvel.JacobianCalculator(arm7, "tool")
    for kind in (yarvel.Analytic, yarvel.Geometric):
        np.testing.assert_allclose(
            tree.jacobian(q, "tool", kind)[:, entries],
            calculator.compute(chain_q, kind),
            rtol=0,
            atol=1e-12,
        )


def test_tree_places_a_chains_values_and_keeps_the_other_joints(arm7):
    tree = yarvel.TreeKinematics(arm7, "link2")
    chain = yarvel.KinematicChain(arm7, "link5", "link2")
    entries = tree.chain_entries(chain)
    assert [tree.joint_names[i] for i in entries] == ["joint3", "joint4", "joint5"]
    q = np.zeros(tree.num_joints)
    q[entries] = [0.1, 0.2, 0.3]
    pose = tree.compute_poses(q)[tree.link_names.index("link5")]
    expected = yarvel.ForwardKinematics(arm7, "link5", "link2").compute([0.1, 0.2, 0.3])
    np.testing.assert_array_equal(pose, expected.as_matrix())


@pytest.mark.parametrize("call, error", [
    (lambda robot, tree: tree.compute_poses(np.zeros(3)), "joint vector has 3 entries; the robot has"),
    (lambda robot, tree: tree.compute_poses([np.nan] * tree.num_joints), "finite"),
    (lambda robot, tree: tree.jacobian(np.zeros(tree.num_joints), "nowhere"), "Link 'nowhere' is not below"),
    (lambda robot, tree: yarvel.TreeKinematics(robot, "nowhere"), "Base link 'nowhere' not found"),
])  # fmt: skip
def test_tree_errors(arm7, call, error):
    with pytest.raises(ValueError, match=error):
        call(arm7, yarvel.TreeKinematics(arm7))


def test_joint_ranges_is_the_one_rule_for_joints_without_limits():
    robot = make_robot(
        [
            ("a", JT.Revolute, (-1.0, 2.0)),
            ("b", JT.Continuous, (-1.0, 1.0)),
            ("c", JT.Prismatic, None),
        ]
    )
    chain = yarvel.KinematicChain(robot, "l3")
    np.testing.assert_array_equal(
        yarvel.joint_ranges(chain), [[-1.0, 2.0], [-math.pi, math.pi], [-math.pi, math.pi]]
    )
    tree = yarvel.TreeKinematics(robot)
    np.testing.assert_array_equal(tree.ranges, yarvel.joint_ranges(chain))
    np.testing.assert_array_equal(tree.joint_limits[1:], [[-math.inf, math.inf]] * 2)
