"""yarvel fk against the installed package."""

import math

import numpy as np
import pytest

import yarvel
from conftest import ARM7_Q, VENDOR, VENDOR_Q, assert_one_line_error, robot_path


@pytest.mark.parametrize(
    "q, position, yaw",
    [
        ([0, 0], [2, 0, 0], 0),
        ([math.pi / 2, 0], [0, 2, 0], math.pi / 2),
        ([0, math.pi / 2], [1, 1, 0], math.pi / 2),
    ],
)
def test_fk_pose_of_the_planar_arm(cli, q, position, yaw):
    data = cli.run_json("fk", "planar2", "--end", "tip", "--q", *q)
    np.testing.assert_allclose(data["position"], position, atol=1e-9)
    np.testing.assert_allclose(data["rpy"], [0, 0, yaw], atol=1e-9)
    np.testing.assert_allclose(data["quaternion_xyzw"],
                               [0, 0, math.sin(yaw / 2), math.cos(yaw / 2)], atol=1e-9)  # fmt: skip
    matrix = np.array(data["matrix"])
    np.testing.assert_allclose(matrix[:3, 3], position, atol=1e-9)


@pytest.mark.parametrize(
    "robot, end, base, q",
    [
        ("arm7", "tool", "", ARM7_Q),
        (VENDOR, "tool0", "", VENDOR_Q),
        (VENDOR, "camera_optical_frame", "base_link", VENDOR_Q),
    ],
)
def test_fk_agrees_with_the_library_and_lists_every_link(cli, robot, end, base, q):
    args = ["fk", robot, "--end", end, "--q", *q] + (["--base", base] if base else [])
    data = cli.run_json(*args, "--all-links")
    fk = yarvel.ForwardKinematics(yarvel.Robot.from_urdf_file(str(robot_path("arm7.urdf"))
                                                              if robot == "arm7" else robot),
                                  end, base)  # fmt: skip
    expected = fk.compute(np.array(q, float)).as_matrix()
    np.testing.assert_allclose(data["matrix"], expected, atol=1e-9)
    assert set(data["links"]) == set(fk.compute_all_link_transforms(np.array(q, float)))
    text = cli.run(*args, "--all-links").stdout
    assert f"pose of '{end}'" in text and "every link below the base" in text


ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["fk", "arm7", "--end", "nowhere"], 1, "unknown end link 'nowhere'"),
    (["fk", "arm7", "--end", "tool", "--base", "nowhere"], 1, "unknown base link 'nowhere'"),
    (["fk", "arm7", "--end", "tool", "--q", "1", "2"], 1, "--q has 2 values; the chain base_link -> tool has 7 joints"),
    (["fk", "arm7", "--end", "base_link", "--base", "tool"], 1, "No path found"),
    (["fk", "arm7"], 2, "required: --end"),
    (["fk", "arm7", "--end", "tool", "--q", "a"], 2, "invalid float value"),
]  # fmt: skip


@pytest.mark.parametrize("args, code, text", ERROR_CASES,
                         ids=[" ".join(c[0])[:50] for c in ERROR_CASES])  # fmt: skip
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    assert_one_line_error(cli.run(*args, check_code=code), text)
