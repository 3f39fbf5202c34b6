"""MJCF models through the Python API, yarvel.load_robot and the command."""

import json
import math
import subprocess

import numpy as np
import pytest

import yarvel
from conftest import YARVEL, assert_one_line_error

# A two-hinge arm whose tool is a site; angles in degrees, the shoulder's range
# from a default class, the elbow in an included file.
ARM = """<mujoco model="mj_arm">
  <default><joint axis="0 0 1" range="-90 90"/></default>
  <worldbody>
    <body name="upper" pos="0 0 0.5">
      <joint name="shoulder"/>
      <geom type="capsule" fromto="0 0 0 1 0 0" size="0.05"/>
      <include file="parts/forearm.xml"/>
    </body>
  </worldbody>
</mujoco>
"""
FOREARM = """<mujoco><body name="fore" pos="1 0 0"><joint name="elbow" range="0 180"/>
  <site name="tool" pos="0.5 0 0"/></body></mujoco>
"""


@pytest.fixture
def arm_file(tmp_path):
    (tmp_path / "parts").mkdir()
    (tmp_path / "parts" / "forearm.xml").write_text(FOREARM)
    path = tmp_path / "arm.xml"
    path.write_text(ARM)
    return path


def test_load_robot_reads_a_file_with_a_mujoco_root_as_mjcf(arm_file):
    robot = yarvel.load_robot(arm_file)
    assert robot.get_name() == "mj_arm" and robot.get_root_link() == "world"
    assert robot.get_joint_names() == ["shoulder", "elbow"]
    np.testing.assert_allclose(
        robot.get_joint_limits(), [[-math.pi / 2, math.pi / 2], [0, math.pi]]
    )
    pose = yarvel.ForwardKinematics(robot, "tool").compute(np.array([math.pi / 2, math.pi / 2]))
    np.testing.assert_allclose(pose.as_matrix()[:3, 3], [-0.5, 1.0, 0.5], atol=1e-12)


def test_from_mjcf_string_and_the_reader_refusing_urdf():
    robot = yarvel.Robot.from_mjcf_string(
        '<mujoco><worldbody><body name="b"><joint name="j" type="slide"/></body></worldbody></mujoco>'
    )
    assert robot.get_joint("j").get_type() == yarvel.JointType.Prismatic
    with pytest.raises(RuntimeError, match=r"^MJCF parse error: Missing <mujoco> root element"):
        yarvel.Robot.from_mjcf_string('<robot name="r"><link name="a"/></robot>')


def test_the_command_reads_mjcf_files_and_standard_input(cli, arm_file):
    data = cli.run_json("fk", arm_file, "--end", "tool", "--q", "0", "0")
    np.testing.assert_allclose(data["position"], [1.5, 0, 0.5], atol=1e-12)
    assert cli.run_json("info", arm_file)["dof"] == 2
    single = '<mujoco><worldbody><body name="b"><joint name="j"/></body></worldbody></mujoco>'
    process = subprocess.run(
        [str(YARVEL), "info", "-", "--json"],
        input=single,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert process.returncode == 0 and json.loads(process.stdout)["dof"] == 1, process.stderr


def test_the_command_reports_a_refused_model_in_one_line(cli, tmp_path):
    path = tmp_path / "ball.xml"
    path.write_text(
        '<mujoco><worldbody><body><joint name="j" type="ball"/></body></worldbody></mujoco>'
    )
    assert_one_line_error(
        cli.run("info", path, check_code=1),
        f"{path}: Joint 'j' is a ball joint: ball joints are not read (write three hinges instead)",
    )
