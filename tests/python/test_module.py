"""The module frame and the value types: enums, Transform and the model records."""

import ast
import copy
import enum
import importlib.metadata
import logging
import math
import pathlib
import pickle
import re

import numpy as np
import pytest

import _yarvel
import yarvel
from conftest import robot_path

# fmt: off
REGISTRATION_ORDER = [
    "JointType", "GeometryType", "JacobianType", "Transform", "JointLimits",
    "JointDynamics", "Geometry", "Visual", "Collision", "Inertial", "Link", "Joint",
    "Robot", "URDFParser", "KinematicChain", "ForwardKinematics", "JacobianCalculator",
    "SolverConfig", "SolverStatus", "IKResult", "IKSolver", "SQPIKSolver",
]
# fmt: on

IDENTITY_REPR = "Transform(pos=[0.000000, 0.000000, 0.000000], rpy=[0.000000, -0.000000, 0.000000])"


# --- module frame ---------------------------------------------------------


def test_module_attributes_and_version_flow_from_the_build():
    assert _yarvel.__doc__ == "Python bindings for yarvel robotics library"
    assert _yarvel.__version__ == "1.0.0"
    assert yarvel.__version__ == "1.0.0"
    assert importlib.metadata.version("yarvel") == "1.0.0"
    metadata = importlib.metadata.metadata("yarvel")
    assert metadata["License-Expression"] == "BSD-3-Clause"
    assert "BSD 3-Clause License" in importlib.metadata.distribution("yarvel").read_text(
        "licenses/LICENSE"
    )


def test_installed_layout_ships_library_stubs_and_marker():
    site = pathlib.Path(_yarvel.__file__).parent
    assert sorted(path.name for path in site.glob("libyarvel.so*")) == ["libyarvel.so.1"]
    assert (pathlib.Path(yarvel.__file__).parent / "py.typed").is_file()
    # A stub-only package: mypy reads no lone .pyi beside a top-level module.
    assert not (site / "_yarvel.pyi").exists()
    stubs = ast.parse((site / "_yarvel-stubs" / "__init__.pyi").read_text())
    classes = {node.name: node for node in stubs.body if isinstance(node, ast.ClassDef)}
    assert set(REGISTRATION_ORDER) <= set(classes)
    assert [base.id for base in classes["SQPIKSolver"].bases] == ["IKSolver"]


def test_types_are_registered_in_order():
    registered = [name for name in vars(_yarvel) if name in REGISTRATION_ORDER]
    assert registered == REGISTRATION_ORDER


# The package's own names, beside the extension's, by the module that defines them.
# fmt: off
PACKAGE_FUNCTIONS = {"load_robot": "yarvel._loading", "bundled_robot_names": "yarvel._loading",
                     "expand_xacro": "yarvel._loading",
                     "reachability_map": "yarvel.reachability",
                     "ReachabilityMap": "yarvel.reachability", "view": "yarvel.viewer"}
# fmt: on


def test_package_reexports_every_public_name():
    # __all__ is written out (type checkers read it); a name bound later must be added.
    public = [name for name in dir(_yarvel) if not name.startswith("_")]
    assert sorted(yarvel.__all__) == sorted([*public, *PACKAGE_FUNCTIONS])
    for name in public:
        assert getattr(yarvel, name) is getattr(_yarvel, name)
    for name, module in PACKAGE_FUNCTIONS.items():
        assert getattr(yarvel, name).__module__ == module


def test_only_sqp_solver_declares_a_python_base():
    for name in REGISTRATION_ORDER:
        cls = getattr(_yarvel, name)
        if not isinstance(cls, enum.EnumMeta):
            expected = (_yarvel.IKSolver,) if name == "SQPIKSolver" else (object,)
            assert cls.__bases__ == expected, name


def test_classes_can_be_subclassed_from_python():
    class Pose(yarvel.Transform):
        pass

    class NamedRobot(yarvel.Robot):
        pass

    assert repr(Pose()) == IDENTITY_REPR
    robot = NamedRobot("r")
    robot.add_link(yarvel.Link("base"))
    robot.set_root_link("base")
    assert yarvel.KinematicChain(robot, "base").get_num_joints() == 0


# Types without a Python constructor: the abstract solver and the records only a solve creates.
NO_CONSTRUCTOR_TYPES = {"IKSolver", "IKResult", "RobustIKResult", "BatchIKResult", "PathIKResult"}


def test_every_bound_type_documents_every_member():
    for name in REGISTRATION_ORDER + [
        "RobustIKResult",
        "BatchIKResult",
        "PathIKResult",
        "RobustIKSolver",
    ]:
        cls = getattr(_yarvel, name)
        assert cls.__doc__, name
        if isinstance(cls, enum.EnumMeta):
            continue
        for member_name, member in vars(cls).items():
            if member_name.startswith("_") and member_name not in ("__init__", "__mul__"):
                continue
            if member_name == "__init__" and name in NO_CONSTRUCTOR_TYPES:
                continue
            text = member.__doc__ if isinstance(member, property) else _docstring(member)
            assert text, f"{name}.{member_name}"


def _docstring(function):
    """The text nanobind places after the signature, or None without one."""
    parts = function.__doc__.split("\n\n", 1)
    return parts[1] if len(parts) == 2 else None


# The first lines of the original docstrings stay; more text may follow them.
@pytest.mark.parametrize(
    "function, expected",
    [
        (yarvel.Transform.from_position_quaternion, "Create transform from position and quaternion (x,y,z,w)"),
        (yarvel.Transform.from_position_rpy, "Create transform from position and RPY angles"),
        (yarvel.Transform.inverse, "Get inverse transform"),
        (yarvel.Transform.translation, "Get translation vector"),
        (yarvel.Transform.rotation, "Get rotation matrix"),
        (yarvel.Transform.as_matrix, "Get 4x4 transformation matrix"),
        (yarvel.Transform.as_position_quaternion, "Get position and orientation as quaternion (x,y,z,w)"),
        (yarvel.Transform.as_position_rpy, "Get position and orientation as RPY angles"),
        (yarvel.Joint.get_transform, "Get transformation for given joint value"),
        (yarvel.Robot.from_urdf_file, "Parse robot from URDF file"),
        (yarvel.Robot.from_urdf_string, "Parse robot from URDF string"),
    ],
)  # fmt: skip
def test_original_docstrings_keep_their_first_line(function, expected):
    assert _docstring(function).split("\n\n")[0] == expected


# --- enums ------------------------------------------------------------------

# fmt: off
ENUM_MEMBERS = [
    (yarvel.JointType, {"Fixed": 0, "Revolute": 1, "Continuous": 2, "Prismatic": 3, "Floating": 4, "Planar": 5}),
    (yarvel.GeometryType, {"Box": 0, "Cylinder": 1, "Sphere": 2, "Mesh": 3}),
    (yarvel.JacobianType, {"Analytic": 0, "Geometric": 1}),
]
# fmt: on


@pytest.mark.parametrize("enum_type, members", ENUM_MEMBERS)
def test_enums_are_plain_enums_with_exported_members(enum_type, members):
    assert issubclass(enum_type, enum.Enum)
    assert not issubclass(enum_type, int)
    assert {member.name: member.value for member in enum_type} == members
    for name, value in members.items():
        member = getattr(enum_type, name)
        assert getattr(_yarvel, name) is member
        assert member != value


# --- Transform ----------------------------------------------------------------


def test_transform_repr():
    assert repr(yarvel.Transform()) == IDENTITY_REPR
    tiny = yarvel.Transform.from_position_rpy(np.array([1e-7, -2.5, 3.0]), np.zeros(3))
    assert repr(tiny).startswith("Transform(pos=[0.000000, -2.500000, 3.000000], rpy=[")
    # printf's "%f" prints every digit of a large number; the repr must not truncate it.
    huge = yarvel.Transform.from_position_rpy(np.array([1e300, 0.0, 0.0]), np.zeros(3))
    assert repr(huge).startswith("Transform(pos=[" + f"{1e300:f}" + ", 0.000000")
    nan = yarvel.Transform.from_position_rpy(np.array([math.nan, math.inf, 0.0]), np.zeros(3))
    assert repr(nan).startswith("Transform(pos=[nan, inf, 0.000000]")


def test_quaternion_crosses_the_boundary_as_xyzw():
    half_turn = yarvel.Transform.from_position_quaternion(
        position=np.zeros(3), quaternion=np.array([0.0, 0.0, 1.0, 0.0])
    )
    np.testing.assert_allclose(half_turn.rotation(), np.diag([-1.0, -1.0, 1.0]), atol=1e-12)
    position, quaternion = half_turn.as_position_quaternion()
    np.testing.assert_allclose(position, np.zeros(3))
    np.testing.assert_allclose(np.abs(quaternion), [0.0, 0.0, 1.0, 0.0], atol=1e-12)

    quarter = yarvel.Transform.from_position_quaternion(
        np.array([1, 2, 3]), np.array([0, 0, math.sin(math.pi / 8), math.cos(math.pi / 8)])
    )
    position, quaternion = quarter.as_position_quaternion()
    np.testing.assert_allclose(position, [1, 2, 3])
    np.testing.assert_allclose(
        quaternion * np.sign(quaternion[3]), [0, 0, math.sin(math.pi / 8), math.cos(math.pi / 8)]
    )


def test_transform_results_are_fresh_arrays_and_objects():
    pose = yarvel.Transform.from_position_rpy(
        position=np.array([1.0, 2.0, 3.0]), rpy=np.array([0.1, -0.2, 0.3])
    )
    matrix = pose.as_matrix()
    assert matrix.shape == (4, 4) and matrix.dtype == np.float64
    np.testing.assert_allclose(matrix[:3, :3], pose.rotation())
    np.testing.assert_allclose(matrix[:3, 3], pose.translation())
    matrix[0, 3] = 100.0
    pose.translation()[0] = 100.0
    np.testing.assert_allclose(pose.translation(), [1.0, 2.0, 3.0])
    position, rpy = pose.as_position_rpy()
    np.testing.assert_allclose(rpy, [0.1, -0.2, 0.3])
    np.testing.assert_allclose((pose * pose.inverse()).as_matrix(), np.eye(4), atol=1e-12)
    # Composition order: the right operand acts first.
    shift = yarvel.Transform.from_position_rpy(np.array([1.0, 0, 0]), np.zeros(3))
    turn = yarvel.Transform.from_position_rpy(np.zeros(3), np.array([0, 0, math.pi / 2]))
    np.testing.assert_allclose((turn * shift).translation(), [0.0, 1.0, 0.0], atol=1e-12)


def test_transform_factories_convert_dtypes_but_reject_non_arrays():
    ints = yarvel.Transform.from_position_quaternion(np.array([1, 2, 3]), np.array([0, 0, 0, 1]))
    np.testing.assert_allclose(ints.translation(), [1.0, 2.0, 3.0])
    fortran = np.asfortranarray(np.array([0.1, 0.2, 0.3], dtype=np.float32))
    yarvel.Transform.from_position_rpy(fortran, fortran)


@pytest.mark.parametrize(
    "position, quaternion",
    [
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]),
        ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
        (None, np.array([0.0, 0.0, 0.0, 1.0])),
        (np.zeros(3), np.zeros(3)),
        (np.zeros(4), np.array([0.0, 0.0, 0.0, 1.0])),
        (np.zeros((1, 3)), np.array([0.0, 0.0, 0.0, 1.0])),
        (np.array(["a", "b", "c"]), np.array([0.0, 0.0, 0.0, 1.0])),
        ("xyz", np.array([0.0, 0.0, 0.0, 1.0])),
    ],
)
def test_transform_factory_mismatches_raise_type_error(position, quaternion):
    with pytest.raises(TypeError):
        yarvel.Transform.from_position_quaternion(position, quaternion)


@pytest.mark.parametrize("argument", [yarvel.Transform(), np.eye(4), None, 1])
def test_transform_constructor_takes_no_argument(argument):
    with pytest.raises(TypeError):
        yarvel.Transform(argument)


@pytest.mark.parametrize("other", [2, 2.0, None, np.eye(4)])
def test_transform_multiplies_only_transforms(other):
    with pytest.raises(TypeError):
        yarvel.Transform() * other
    with pytest.raises(TypeError):
        other * yarvel.Transform()


def test_positional_only_parameters_reject_keywords():
    with pytest.raises(TypeError):
        yarvel.Transform().__mul__(other=yarvel.Transform())
    with pytest.raises(TypeError):
        yarvel.Link(name="l")


# --- records ------------------------------------------------------------------


# fmt: off
RECORD_DEFAULTS = [
    (yarvel.JointLimits, {"lower": 0.0, "upper": 0.0, "effort": 0.0, "velocity": 0.0}),
    (yarvel.JointDynamics, {"damping": 0.0, "friction": 0.0}),
    (yarvel.Geometry, {"type": yarvel.GeometryType.Box, "box_size": [0, 0, 0], "cylinder_radius": 0.0,
                       "cylinder_length": 0.0, "sphere_radius": 0.0, "mesh_filename": "",
                       "mesh_scale": [1, 1, 1]}),
    (yarvel.Visual, {"name": "", "color": None, "material_name": None}),
    (yarvel.Collision, {"name": ""}),
    (yarvel.Inertial, {"mass": 0.0, "inertia": np.zeros((3, 3))}),
]
# fmt: on


@pytest.mark.parametrize("record_type, defaults", RECORD_DEFAULTS)
def test_record_defaults(record_type, defaults):
    record = record_type()
    for field, expected in defaults.items():
        value = getattr(record, field)
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, expected)
        else:
            assert value == expected, field
    if hasattr(record, "origin"):
        assert repr(record.origin) == IDENTITY_REPR
    with pytest.raises(TypeError):
        record_type(1)


def test_array_properties_are_writable_views_that_keep_the_owner_alive():
    geometry = yarvel.Geometry()
    box_size = geometry.box_size
    box_size[1] = 2.5
    assert geometry.box_size[1] == 2.5
    del geometry
    box_size[2] = 1.0
    np.testing.assert_array_equal(box_size, [0.0, 2.5, 1.0])

    inertial = yarvel.Inertial()
    inertia = inertial.inertia
    assert inertia.shape == (3, 3) and inertia.flags.f_contiguous
    inertia[0, 1] = 4.0
    assert inertial.inertia[0, 1] == 4.0


def test_array_property_assignment_copies_and_checks_the_shape():
    geometry = yarvel.Geometry()
    source = np.array([1.0, 2.0, 3.0])
    geometry.mesh_scale = source
    source[0] = 9.0
    np.testing.assert_array_equal(geometry.mesh_scale, [1.0, 2.0, 3.0])
    for bad in (np.zeros(4), [1.0, 2.0, 3.0], None):
        with pytest.raises(TypeError):
            geometry.box_size = bad


def test_optional_fields_can_be_set_but_not_emptied():
    visual = yarvel.Visual()
    visual.color = np.array([0.1, 0.2, 0.3, 1.0])
    visual.material_name = "blue"
    np.testing.assert_array_equal(visual.color, [0.1, 0.2, 0.3, 1.0])
    assert visual.material_name == "blue"
    visual.color[0] = 0.5  # a view, like the other array properties
    assert visual.color[0] == 0.5
    for bad in (None, np.zeros(3), [0.0, 0.0, 0.0, 1.0]):
        with pytest.raises(TypeError):
            visual.color = bad
    with pytest.raises(TypeError):
        visual.material_name = None
    assert visual.material_name == "blue"


def test_record_properties_refer_into_the_owner():
    visual = yarvel.Visual()
    origin = visual.origin
    visual.origin = yarvel.Transform.from_position_rpy(np.array([1.0, 2.0, 3.0]), np.zeros(3))
    np.testing.assert_array_equal(origin.translation(), [1.0, 2.0, 3.0])

    geometry_view = visual.geometry
    geometry_view.sphere_radius = 0.25
    assert visual.geometry.sphere_radius == 0.25
    del visual
    assert geometry_view.sphere_radius == 0.25  # the view keeps the visual alive


def test_assigning_a_record_copies_it():
    geometry = yarvel.Geometry()
    collision = yarvel.Collision()
    collision.geometry = geometry
    geometry.sphere_radius = 3.0
    assert collision.geometry.sphere_radius == 0.0


def test_enum_fields_convert_matching_ints_only():
    geometry = yarvel.Geometry()
    geometry.type = 2
    assert geometry.type is yarvel.GeometryType.Sphere
    for bad in (7, -1, None, "Sphere", yarvel.JointType.Revolute):
        with pytest.raises(TypeError):
            geometry.type = bad


@pytest.mark.parametrize(
    "record, field, bad",
    [
        (yarvel.JointLimits(), "lower", "1.0"),
        (yarvel.JointLimits(), "upper", None),
        (yarvel.Inertial(), "inertia", np.zeros((2, 3))),
        (yarvel.Inertial(), "origin", np.eye(4)),
        (yarvel.Visual(), "geometry", None),
        (yarvel.Collision(), "name", 3),
    ],
)
def test_record_fields_reject_wrong_types(record, field, bad):
    with pytest.raises(TypeError):
        setattr(record, field, bad)


# --- log level ------------------------------------------------------------------


@pytest.fixture
def restore_log_level():
    previous = yarvel.get_log_level()
    yield
    yarvel.set_log_level(previous)


@pytest.mark.parametrize(
    "name, stored",
    [
        ("trace", "trace"), ("debug", "debug"), ("info", "info"), ("warning", "warning"),
        ("error", "error"), ("critical", "critical"), ("off", "off"),
        ("warn", "warning"), ("err", "error"), ("WARNING", "warning"),
    ],
)  # fmt: skip
def test_log_level_round_trips_through_spdlog_names(restore_log_level, name, stored):
    yarvel.set_log_level(name)
    assert yarvel.get_log_level() == stored


@pytest.mark.parametrize("name", ["", "verbose", "warnings", "inf"])
def test_unknown_log_level_is_a_value_error_and_changes_nothing(restore_log_level, name):
    yarvel.set_log_level("error")
    with pytest.raises(
        ValueError, match="unknown log level .*; expected one of trace, debug, info"
    ):
        yarvel.set_log_level(name)
    assert yarvel.get_log_level() == "error"


def test_log_level_silences_the_library_lines(restore_log_level, caplog):
    urdf = pathlib.Path(robot_path("planar2.urdf")).read_text()
    yarvel.set_log_level("warning")
    yarvel.Robot.from_urdf_string(urdf)
    assert caplog.records == []
    yarvel.set_log_level("info")
    yarvel.Robot.from_urdf_string(urdf)
    assert ("yarvel", logging.INFO, "Parsing robot 'planar2'") in caplog.record_tuples


# --- Transform.from_matrix --------------------------------------------------------


def test_from_matrix_round_trips_as_matrix():
    pose = yarvel.Transform.from_position_rpy(
        np.array([0.4, -0.2, 1.5]), np.array([0.3, -1.2, 2.8])
    )
    matrix = pose.as_matrix()
    again = yarvel.Transform.from_matrix(matrix)
    np.testing.assert_array_equal(again.as_matrix(), matrix)
    np.testing.assert_array_equal(
        yarvel.Transform.from_matrix(np.ascontiguousarray(matrix)).as_matrix(), matrix
    )
    # Rounding far below the tolerance is accepted as it is.
    nudged = matrix.copy()
    nudged[0, 0] += 1e-12
    yarvel.Transform.from_matrix(nudged)


def _with(change):
    matrix = np.eye(4)
    change(matrix)
    return matrix


@pytest.mark.parametrize(
    "matrix, message",
    [
        (_with(lambda m: m.__setitem__((1, 1), 2.0)), "not orthonormal (max |R^T R - I| = 3.0e+00"),
        (np.zeros((4, 4)), "bottom row"),
        (_with(lambda m: m.__setitem__((2, 2), -1.0)), "reflection"),
        (_with(lambda m: m.__setitem__((3, 0), 0.5)), "bottom row must be [0, 0, 0, 1]"),
        (_with(lambda m: m.__setitem__((3, 3), 2.0)), "bottom row"),
        (_with(lambda m: m.__setitem__((0, 3), math.nan)), "non-finite"),
        (_with(lambda m: m.__setitem__((1, 1), math.inf)), "non-finite"),
        (np.eye(3), "expected a 4x4 matrix, got shape (3, 3)"),
        (np.eye(4).ravel(), "expected a 4x4 matrix, got shape (16,)"),
    ],
)
def test_from_matrix_rejects_what_is_not_a_rigid_transform(matrix, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        yarvel.Transform.from_matrix(matrix)


@pytest.mark.parametrize("bad", [None, "eye", np.eye(4) * 1j, object()])
def test_from_matrix_refuses_what_is_not_an_array_of_reals(bad):
    with pytest.raises(TypeError):
        yarvel.Transform.from_matrix(bad)


# --- one rule for rotations from outside -------------------------------------------
#
# Every entry that takes a pose as a matrix takes a rotation block within 1e-5 of
# orthonormal and replaces it by the nearest rotation; further off, or mirrored,
# it is refused with the same message.

_POSE = yarvel.Transform.from_position_rpy(np.array([0.3, -0.1, 0.5]), np.array([0.4, -0.7, 2.1]))


def _skewed(off):
    matrix = _POSE.as_matrix()
    matrix[0, :3] *= 1.0 + off
    return matrix


ROTATION_RULE = {
    # form: (matrix, accepted)
    "exact": (_POSE.as_matrix(), True),
    "6 decimals": (np.round(_POSE.as_matrix(), 6), True),
    "float32": (_POSE.as_matrix().astype(np.float32), True),
    "nested list": (np.round(_POSE.as_matrix(), 6).tolist(), True),
    "1e-4 off": (_skewed(1e-4), False),
    "reflection": (_POSE.as_matrix() @ np.diag([1.0, 1.0, -1.0, 1.0]), False),
}

POSE_ENTRIES = {
    "from_matrix": lambda robust, m: yarvel.Transform.from_matrix(m).as_matrix(),
    "solve": lambda robust, m: robust.solve(m).solution,
    "solve_batch": lambda robust, m: robust.solve_batch([m]).solutions[0],
    "solve_path": lambda robust, m: robust.solve_path(np.asarray(m)[np.newaxis]).solutions[0],
}


@pytest.mark.parametrize("form", ROTATION_RULE)
@pytest.mark.parametrize("entry", POSE_ENTRIES)
def test_every_pose_entry_follows_one_rotation_rule(arm7, form, entry):
    robust = yarvel.RobustIKSolver(arm7, "tool", time_budget=0, max_attempts=50)
    matrix, accepted = ROTATION_RULE[form]
    if not accepted:
        with pytest.raises(ValueError, match="rotation block is (not orthonormal|a reflection)"):
            POSE_ENTRIES[entry](robust, matrix)
        return
    result = POSE_ENTRIES[entry](robust, matrix)
    if entry == "from_matrix":
        rotation = result[:3, :3]
        np.testing.assert_allclose(rotation.T @ rotation, np.eye(3), atol=1e-15)
        np.testing.assert_allclose(result, _POSE.as_matrix(), atol=2e-6)
        if form == "exact":  # a rotation to rounding is kept bit for bit
            np.testing.assert_array_equal(result, _POSE.as_matrix())
    else:  # the projected target is reached
        fk = yarvel.ForwardKinematics(arm7, "tool")
        np.testing.assert_allclose(fk.compute(result).as_matrix(), _POSE.as_matrix(), atol=2e-5)


def test_the_deviation_is_named_in_the_error():
    stretched = np.diag([1.0 + 1e-4, 1.0, 1.0, 1.0])  # (R^T R - I)[0, 0] = 2.0001e-4
    with pytest.raises(ValueError, match=r"max \|R\^T R - I\| = 2\.0e-04, more than 1e-5"):
        yarvel.Transform.from_matrix(stretched)


# --- Transform as a value ----------------------------------------------------------

_A = yarvel.Transform.from_position_rpy(np.array([0.1, 0.2, 0.3]), np.array([0.3, 0.2, 0.1]))
_B = yarvel.Transform.from_position_quaternion(
    np.array([-1.0, 0.5, 2.0]), np.array([0.1, -0.3, 0.2, 0.9])
)


def test_transform_composes_with_matmul_like_mul():
    np.testing.assert_array_equal((_A @ _B).as_matrix(), (_A * _B).as_matrix())
    with pytest.raises(TypeError):
        _A @ np.eye(4)
    with pytest.raises(TypeError):
        np.eye(4) @ _A


@pytest.mark.parametrize("points", [[0.5, -1.0, 2.0], [[0.5, -1.0, 2.0], [0.0, 0.0, 0.0]],
                                    np.zeros((0, 3)), np.ones((4, 3), np.float32)])  # fmt: skip
def test_transform_applies_to_points(points):
    array = np.asarray(points, dtype=float)
    homogeneous = np.c_[np.atleast_2d(array), np.ones(len(np.atleast_2d(array)))]
    expected = (homogeneous @ _A.as_matrix().T)[:, :3].reshape(array.shape)
    moved = _A.apply(points)
    assert moved.shape == array.shape and moved.dtype == np.float64
    np.testing.assert_allclose(moved, expected, atol=1e-15)


@pytest.mark.parametrize("points", [np.zeros(4), np.zeros((2, 4)), np.zeros((2, 3, 3))])
def test_transform_apply_refuses_other_shapes(points):
    with pytest.raises(ValueError, match="expected points of shape"):
        _A.apply(points)


def test_transform_reads_as_an_array_and_compares_by_value():
    np.testing.assert_array_equal(np.asarray(_A), _A.as_matrix())
    assert np.asarray(_A, dtype=np.float32).dtype == np.float32
    copy = yarvel.Transform.from_matrix(_A.as_matrix())
    assert copy == _A and copy is not _A and not (copy != _A)
    assert _A != _B and _A != "pose" and _A != np.eye(4)
    nudged = _A.as_matrix()
    nudged[0, 3] += 1e-9
    assert yarvel.Transform.from_matrix(nudged) != _A
    assert _A.allclose(yarvel.Transform.from_matrix(nudged)) and _A.allclose(nudged)
    assert not _A.allclose(_B) and not _A.allclose(nudged, atol=0, rtol=0)
    with pytest.raises(TypeError):
        hash(_A)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy,
                                    lambda t: pickle.loads(pickle.dumps(t))])  # fmt: skip
def test_transform_copies_and_pickles_bit_for_bit(copier):
    again = copier(_B)
    assert again is not _B
    np.testing.assert_array_equal(again.as_matrix(), _B.as_matrix())


# --- the Python examples of the README and of the guide's first page ------------


@pytest.mark.skipif(
    not hasattr(yarvel, "RobustIKSolver"), reason="the robust IK solver is not in this build"
)
@pytest.mark.parametrize("page", ["README.md", "docs/getting-started.md"])
def test_readme_python_example_runs_as_written(page, monkeypatch, restore_log_level):
    root = pathlib.Path(robot_path("arm7.urdf")).parents[1]
    text = (root / page).read_text()
    section = text[text.index("\n## Python\n") :]
    code = section[section.index("```python\n") + len("```python\n") :]
    code = code[: code.index("```")]
    monkeypatch.chdir(root)
    exec(compile(code, page, "exec"), {})
