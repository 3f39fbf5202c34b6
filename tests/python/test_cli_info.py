"""yarvel info against the installed package."""

import pytest

from conftest import VENDOR, robot_path


@pytest.mark.parametrize(
    "robot, dof, chain_end, chain_dof",
    [
        ("arm7", 9, "tool", 7),
        (robot_path("arm6.urdf"), 6, "tool0", 6),
        (VENDOR, 8, "gripper_tcp", 6),
    ],
)
def test_info_reports_counts_joints_and_chains(cli, robot, dof, chain_end, chain_dof):
    data = cli.run_json("info", robot)
    assert data["actuated_joints"] == dof == len(data["actuated"])
    assert data["links"] == data["joints"] + 1
    chains = {chain["end"]: chain["dof"] for chain in data["chains"]}
    assert chains[chain_end] == chain_dof
    text = cli.run("info", robot).stdout
    assert data["name"] in text and chain_end in text


def test_info_of_the_vendor_robot_lists_its_fixed_frames_and_gripper(cli):
    data = cli.run_json("info", VENDOR)
    assert data["root"] == "world"
    assert {"camera_optical_frame", "gripper_left_finger_link", "base"} <= {
        chain["end"] for chain in data["chains"]
    }
    finger = next(joint for joint in data["actuated"] if joint["name"] == "gripper_finger_joint")
    assert (finger["type"], finger["lower"], finger["upper"]) == ("Prismatic", 0.0, 0.04)
