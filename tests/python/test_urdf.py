"""URDF reading from Python: the two Robot shortcuts and URDFParser."""

import locale
import os
import pathlib
import subprocess

import pytest

import yarvel
from conftest import ROBOTS_DIR, robot_path

MINIMAL_URDF = """<?xml version="1.0"?>
<robot name="mini">
  <link name="base"/>
  <link name="arm">
    <visual><geometry><mesh filename="meshes/arm.stl"/></geometry></visual>
  </link>
  <joint name="hinge" type="revolute">
    <parent link="base"/><child link="arm"/>
    <limit lower="-1" upper="2" effort="1" velocity="1"/>
  </joint>
</robot>
"""


def test_from_urdf_string_builds_the_model():
    robot = yarvel.Robot.from_urdf_string(MINIMAL_URDF)
    assert robot.get_name() == "mini"
    assert robot.get_root_link() == "base"
    assert robot.get_joint_names() == ["hinge"]
    assert robot.get_joint_limits().tolist() == [[-1.0, 2.0]]
    assert robot.get_joint("hinge").get_type() is yarvel.Revolute


def test_from_urdf_file_reads_an_example_robot():
    robot = yarvel.Robot.from_urdf_file(robot_path("planar2.urdf"))
    assert robot.get_name() == "planar2"
    assert robot.dof == 2
    base = robot.get_link("base")
    assert base.get_inertial().mass == 1.0
    visual = base.get_visuals()[0]
    assert visual.geometry.type is yarvel.Cylinder
    assert visual.material_name == "grey"
    assert visual.color.tolist() == [0.6, 0.6, 0.6, 1.0]


@pytest.mark.parametrize("read", [
    lambda path: yarvel.Robot.from_urdf_file(path),
    lambda path: yarvel.URDFParser().parse_file(path),
])  # fmt: skip
@pytest.mark.parametrize("form", [str, pathlib.Path])
def test_files_are_named_by_string_or_path_object(read, form):
    assert read(form(robot_path("planar2.urdf"))).get_name() == "planar2"


def test_empty_string_reports_the_missing_document_element():
    with pytest.raises(RuntimeError) as error:
        yarvel.Robot.from_urdf_string("")
    assert str(error.value) == (
        "URDF parse error at line 1: XML parse error: No document element found"
    )


def test_missing_file_reports_the_path(tmp_path):
    path = str(tmp_path / "absent.urdf")
    with pytest.raises(RuntimeError) as error:
        yarvel.Robot.from_urdf_file(path)
    assert str(error.value) == "URDF parse error: Could not open file: " + path


@pytest.mark.parametrize(
    "text",
    [
        "<robot name='r'><link name='a'>",
        "<notrobot/>",
        "<robot name='r'><link name='a'/><joint name='j' type='spinning'>"
        "<parent link='a'/><child link='b'/></joint><link name='b'/></robot>",
    ],
)
def test_bad_documents_raise_runtime_error(text):
    with pytest.raises(RuntimeError, match="^URDF parse error"):
        yarvel.URDFParser().parse_string(text)


def test_parser_base_directory_follows_the_parsed_file():
    parser = yarvel.URDFParser()
    assert parser.base_directory == ""
    robot = parser.parse_file(robot_path("arm7.urdf"))
    assert robot.get_name() == "arm7"
    assert os.path.realpath(parser.base_directory) == os.path.realpath(ROBOTS_DIR)


def test_parser_base_directory_resolves_mesh_names(tmp_path):
    parser = yarvel.URDFParser()
    parser.base_directory = str(tmp_path)
    assert parser.base_directory == str(tmp_path)
    robot = parser.parse_string(MINIMAL_URDF)
    filename = robot.get_link("arm").get_visuals()[0].geometry.mesh_filename
    assert filename.endswith("arm.stl")
    assert filename.startswith(str(tmp_path))


@pytest.mark.parametrize(
    "call",
    [
        lambda: yarvel.Robot.from_urdf_file(None),
        lambda: yarvel.Robot.from_urdf_string(None),
        lambda: yarvel.Robot.from_urdf_string(b"<robot/>"),
        lambda: yarvel.URDFParser().parse_file(42),
        lambda: setattr(yarvel.URDFParser(), "base_directory", None),
        lambda: yarvel.URDFParser("dir"),
    ],
)
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def hinge_with(body):
    return MINIMAL_URDF.replace('<limit lower="-1"', body + '<limit lower="-1"')


@pytest.mark.parametrize(
    "body, message",
    [
        (
            '<origin rpy="0 ${pi/2} 0"/>',
            "Invalid number in attribute 'rpy' of <origin>: '0 ${pi/2} 0' "
            "(this looks like a xacro file: expand it with xacro first)",
        ),
        ('<origin xyz="0.4 0.1"/>', "Invalid number in attribute 'xyz' of <origin>: '0.4 0.1'"),
        ('<axis xyz="0 0 0"/>', "Joint 'hinge' has a zero or non-finite axis"),
        ('<axis xyz="0 0 1 0"/>', "Invalid number in attribute 'xyz' of <axis>: '0 0 1 0'"),
        # The first limit element is the one read.
        (
            '<limit lower="inf" upper="inf"/>',
            "Joint 'hinge' has limits inf to inf that no finite position lies within",
        ),
    ],
)
def test_malformed_joint_values_are_refused(body, message):
    with pytest.raises(RuntimeError) as error:
        yarvel.Robot.from_urdf_string(hinge_with(body))
    assert str(error.value) == "URDF parse error: " + message


def test_joint_without_axis_turns_about_x():
    robot = yarvel.Robot.from_urdf_string(MINIMAL_URDF)
    assert robot.get_joint("hinge").get_axis().tolist() == [1.0, 0.0, 0.0]


@pytest.fixture
def comma_decimal_locale(tmp_path, monkeypatch):
    """Switches the process to de_DE.UTF-8, compiling it first when it is not installed."""
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    except locale.Error:
        built = subprocess.run(
            ["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
            capture_output=True,
        )
        if built.returncode != 0:
            pytest.skip("no de_DE.UTF-8 locale and localedef could not build one")
        monkeypatch.setenv("LOCPATH", str(tmp_path))
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_ALL, saved)


@pytest.mark.slow  # building the locale takes seconds
def test_numbers_ignore_a_comma_decimal_locale(comma_decimal_locale):
    robot = yarvel.Robot.from_urdf_string(
        hinge_with('<origin xyz="0.5 0.25 1.5"/>').replace('lower="-1"', 'lower="-1.5"')
    )
    assert robot.get_joint_limits().tolist() == [[-1.5, 2.0]]
    assert robot.get_joint("hinge").get_origin().translation().tolist() == [0.5, 0.25, 1.5]


@pytest.mark.parametrize(
    "body, cause",
    [
        ("<link name='a'/><link name='a'/>", "Duplicate link name 'a'"),
        (
            "<link name='a'/><joint name='j' type='fixed'><parent link='a'/><child link='x'/></joint>",
            "Joint 'j' references non-existent child link 'x'",
        ),
    ],
)
def test_validation_errors_carry_their_cause(body, cause):
    with pytest.raises(RuntimeError) as error:
        yarvel.Robot.from_urdf_string(f"<robot name='r'>{body}</robot>")
    assert str(error.value) == "URDF parse error: Robot validation failed: " + cause
    robot = yarvel.Robot("r")
    robot.add_link(yarvel.Link("a"))
    robot.set_root_link("a")
    assert robot.find_problem() is None
    robot.add_link(yarvel.Link("a"))
    assert robot.find_problem() == "Duplicate link name 'a'"
