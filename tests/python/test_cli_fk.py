"""yarvel fk against the installed package."""

import json
import math

import numpy as np
import pytest

import yarvel
from conftest import (
    ARM7_Q,
    BRANCHED,
    BRANCHED_ORDER,
    VENDOR,
    VENDOR_Q,
    check_error_case,
    error_cases,
    limit,
    robot_path,
    write_urdf,
)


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
    np.testing.assert_allclose(
        data["quaternion_xyzw"], [0, 0, math.sin(yaw / 2), math.cos(yaw / 2)], atol=1e-9
    )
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
    fk = yarvel.ForwardKinematics(
        yarvel.Robot.from_urdf_file(str(robot_path("arm7.urdf")) if robot == "arm7" else robot),
        end,
        base,
    )
    expected = fk.compute(np.array(q, float)).as_matrix()
    np.testing.assert_allclose(data["matrix"], expected, atol=1e-9)
    assert set(data["links"]) == set(fk.compute_all_link_transforms(np.array(q, float)))
    text = cli.run(*args, "--all-links").stdout
    assert f"pose of '{end}'" in text and "every link below the base" in text


# fmt: off
ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["fk", "arm7", "--end", "nowhere"], 1, "unknown end link 'nowhere'"),
    (["fk", "arm7", "--end", "tool", "--base", "nowhere"], 1, "unknown base link 'nowhere'"),
    (["fk", "arm7", "--end", "tool", "--q", "1", "2"], 1, "--q has 2 values; the chain base_link -> tool has 7 joints"),
    (["fk", "arm7", "--end", "base_link", "--base", "tool"], 1, "No path found"),
    (["fk", "arm7"], 2, "required: --end"),
    (["fk", "arm7", "--end", "tool", "--q", "a"], 2, "invalid float value"),
    (["fk", "arm7", "--end", "tool", "--q", "0", "0", "nan", "0", "0", "0", "0"], 1, "--q: joint values must be finite; 'joint3' is nan"),
    (["fk", "planar2", "--end", "tip", "--q", "0", "inf", "--check-limits"], 1, "'joint2' is inf"),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, tmp_path, args, code, text)


# One joint bounded away from zero, one continuous (never bounded), one prismatic.
LIMITED = [
    ("lifted", "revolute", "base", "l1", limit(0.5, 1.0)),
    ("spin", "continuous", "l1", "l2", limit(-1, 1)),
    ("slide", "prismatic", "l2", "tip", limit(0, 0.1)),
]


@pytest.mark.parametrize(
    "q, strict, code, named",
    [
        ([0.7, 5, 0.05], True, 0, []),
        ([1.0 + 1e-12, -40, 0], True, 0, []),  # on a bound, within rounding
        (None, False, 0, ["q = 0 (no --q given)", "lifted = 0 not in [0.5, 1]"]),
        (
            [2, 0, 0.2],
            False,
            0,
            ["--q", "lifted = 2 not in [0.5, 1]", "slide = 0.2 not in [0, 0.1]"],
        ),
        (
            [2, 0, 0.2],
            True,
            1,
            ["--q", "lifted = 2 not in [0.5, 1]", "slide = 0.2 not in [0, 0.1]"],
        ),
        (None, True, 1, ["q = 0 (no --q given)", "lifted = 0 not in [0.5, 1]"]),
    ],
)
def test_fk_q_outside_the_limits_warns_or_with_check_limits_fails(
    cli, tmp_path, q, strict, code, named
):
    args = ["fk", write_urdf(tmp_path / "limited.urdf", "limited", LIMITED), "--end", "tip"]
    args += (["--q", *q] if q is not None else []) + (["--check-limits"] if strict else [])
    process = cli.run(*args, "--json", check_code=code)
    if not named:
        assert process.stderr == ""
        return
    kind = "error" if strict else "warning"
    assert process.stderr.startswith(f"yarvel: {kind}: ") and process.stderr.count("\n") == 1
    assert "outside the joint limits of base -> tip" in process.stderr
    assert all(text in process.stderr for text in named), process.stderr
    assert "spin" not in process.stderr
    if strict:
        assert process.stdout == ""
    else:
        assert json.loads(process.stdout)["end"] == "tip"


def test_fk_lists_every_link_in_tree_order(cli, tmp_path):
    # fmt: off
    args = ["fk", write_urdf(tmp_path / "branched.urdf", "branched", BRANCHED), "--end", "z",
            "--all-links"]
    # fmt: on
    data = cli.run_json(*args)
    assert list(data["links"]) == BRANCHED_ORDER
    rows = cli.run(*args).stdout.split("every link below the base")[1].splitlines()
    names = [
        word for row in rows for word in row.replace("│", " ").split()[:1] if word in BRANCHED_ORDER
    ]
    assert names == BRANCHED_ORDER
    below_b = cli.run_json(*args, "--base", "b")
    assert list(below_b["links"]) == ["b", "z", "c"]
