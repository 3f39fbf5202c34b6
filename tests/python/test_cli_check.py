"""yarvel check and yarvel collisions, with the scene file reader they share."""

import json
import math
import pathlib

import pytest

import yarvel
from conftest import check_error_case, error_cases

pytestmark = pytest.mark.skipif(
    not hasattr(yarvel, "CollisionChecker"), reason="built without the collision component"
)

ARM = str(pathlib.Path(__file__).parent / "data" / "collision_arm.urdf")


def write_scene(folder, obstacles):
    path = folder / "scene.json"
    path.write_text(json.dumps({"obstacles": obstacles}))
    return str(path)


@pytest.fixture
def srdf(tmp_path, cli):
    path = tmp_path / "arm.srdf"
    cli.run("collisions", ARM, "--sample", "500", "-o", path)
    return str(path)


def test_collisions_writes_the_matrix_and_reports_always_colliding_pairs(cli, tmp_path):
    path = tmp_path / "arm.srdf"
    process = cli.run("collisions", ARM, "--sample", "500", "-o", path)
    assert (
        "links 'upper' and 'hand' are in contact in every sampled configuration" in process.stderr
    )
    assert "9 pairs disabled (5 Adjacent, 1 Always, 3 Never" in process.stdout
    reasons = {(p.link1, p.link2): p.reason for p in yarvel.read_srdf(path)}
    assert reasons[("upper", "hand")] == "Always"
    data = cli.run_json("collisions", ARM, "--sample", "500")
    assert {"link1": "base", "link2": "hand", "reason": "Never"} in data["disabled"]


@pytest.mark.parametrize("q, colliding, nearest", [
    (["0", "0", "0"], False, ("base", "fore")),
    (["0", str(math.pi), "0"], True, ("base", "fore")),
])  # fmt: skip
def test_check_reports_verdict_and_pairs(cli, srdf, q, colliding, nearest):
    data = cli.run_json("check", ARM, "--srdf", srdf, "--q", *q)
    assert data["colliding"] is colliding
    assert (data["nearest"]["link_a"], data["nearest"]["link_b"]) == nearest
    assert [(p["link_a"], p["link_b"]) for p in data["colliding_pairs"]] == (
        [nearest] if colliding else []
    )


# Without --q the check is at the rest configuration, which --q-rest sets by name or whole.
@pytest.mark.parametrize("rest, colliding", [
    ([], False),
    (["elbow=3.14159"], True),
    (["0", "3.14159", "0"], True),
])  # fmt: skip
def test_check_without_q_is_at_the_rest_configuration(cli, srdf, rest, colliding):
    args = ["--q-rest", *rest] if rest else []
    data = cli.run_json("check", ARM, "--srdf", srdf, *args)
    assert data["colliding"] is colliding
    assert data["q"][1] == (3.14159 if colliding else 0.0)


def test_check_with_a_scene_and_a_margin(cli, srdf, tmp_path):
    scene = write_scene(
        tmp_path,
        [
            {"name": "table", "type": "box", "size": [0.2, 0.2, 0.2], "xyz": [0, 1, 0.2]},
            {"name": "ball", "type": "sphere", "radius": 0.1, "xyz": [3, 3, 3]},
            {
                "name": "post",
                "type": "cylinder",
                "radius": 0.1,
                "length": 1,
                "xyz": [-3, 0, 0],
                "rpy": [0, 1.5, 0],
            },
        ],
    )
    data = cli.run_json(
        "check", ARM, "--srdf", srdf, "--obstacles", scene, "--q", "1.5708", "0", "0"
    )
    assert data["obstacles"] == ["table", "ball", "post"]
    assert ("upper", "table") in [(p["link_a"], p["link_b"]) for p in data["colliding_pairs"]]
    text = cli.run("check", ARM, "--srdf", srdf, "--q", "0", "2.5", "0", "--margin", "0.5").stdout
    assert "colliding" in text and "fore" in text


@error_cases(
    [
        (
            ["check", ARM, "--sample", "10", "--q", "0", "0"],
            1,
            "--q has 2 values; the robot has 3 joints",
        ),
        (
            ["check", ARM, "--sample", "10", "--obstacles", "{tmp}/none.json"],
            1,
            "none.json: no such file",
        ),
        (["check", ARM, "--sample", "10", "--srdf", "{tmp}/none.srdf"], 1, "cannot read SRDF file"),
        (["check", ARM, "--sample", "10", "--margin", "-1"], 1, "--margin must be 0 or more"),
        (["check", ARM, "--sample", "0"], 1, "--sample must be 1 or more, not 0"),
        (["collisions", ARM, "--sample", "0"], 1, "--sample must be 1 or more, not 0"),
        (
            ["check", ARM, "--srdf", "{tmp}/arm.urdf"],
            1,
            "not an SRDF file (it has <link> or <joint> elements",
        ),
        (["collisions", ARM, "--sample", "10", "-o", "{tmp}/no/such.srdf"], 1, "no such folder"),
        (
            ["check", ARM, "--sample", "10", "--q-rest", "elbow"],
            1,
            "--q-rest has 1 value; the robot has 3",
        ),
        (
            ["check", ARM, "--sample", "10", "--q-rest", "knee=1"],
            1,
            "--q-rest: the robot has no joint 'knee'",
        ),
        (
            ["check", ARM, "--sample", "10", "--q-rest", "elbow=x"],
            1,
            "'elbow' needs a finite number, got 'x'",
        ),
        (
            ["check", ARM, "--sample", "10", "--q-rest", "elbow=1", "2"],
            1,
            "expected NAME=VALUE, got '2'",
        ),
    ]
)
def test_command_line_errors(cli, tmp_path, args, code, text):
    (tmp_path / "arm.urdf").write_text(pathlib.Path(ARM).read_text())
    check_error_case(cli, tmp_path, args, code, text)


@pytest.mark.parametrize("obstacle, text", [
    ({"name": "t", "type": "cone"}, "obstacle 't': unknown type 'cone'"),
    ({"name": "t", "type": "box", "size": [1, 1, 1], "colour": "red"}, "unknown key colour for a box"),
    ({"name": "t", "type": "box", "size": [1, 1]}, "size: expected a list of 3 finite numbers"),
    ({"name": "t", "type": "sphere", "radius": -1}, "radius: expected a positive number"),
    ({"type": "sphere", "radius": 1}, "obstacle 0: needs a 'name'"),
    ({"name": "t", "type": "mesh", "filename": "part.stl"}, "part.stl' not found"),
])  # fmt: skip
def test_scene_file_errors_name_the_obstacle(cli, tmp_path, obstacle, text):
    scene = write_scene(tmp_path, [obstacle])
    check_error_case(cli, tmp_path, ["check", ARM, "--sample", "10", "--obstacles", scene], 1, text)


def test_check_with_no_pair_to_check_is_an_error_not_collision_free(cli, tmp_path):
    # Every pair disabled, the arm folded into the post: nothing could find that.
    pairs = [
        yarvel.DisabledCollision(a, b)
        for a, b in yarvel.CollisionChecker(yarvel.load_robot(ARM)).checked_pairs
    ]
    srdf = tmp_path / "all.srdf"
    yarvel.write_srdf(srdf, "collision_arm", pairs)
    process = cli.run("check", ARM, "--srdf", srdf, "--q", "0", str(math.pi), "0", check_code=1)
    assert (
        "no pair to check: every pair of links with collision geometry is adjacent or disabled"
        in process.stderr
    )
    assert "collision-free" not in process.stdout


def test_check_lists_the_joints_and_warns_when_q_is_outside_the_limits(cli, tmp_path, srdf):
    text = cli.run("check", ARM, "--srdf", srdf)
    assert "q: shoulder=0 elbow=0 wrist=0" in text.stdout
    assert "warning" not in text.stderr
    limited = tmp_path / "limited.urdf"
    limited.write_text(
        pathlib.Path(ARM)
        .read_text()
        .replace(
            '<limit lower="-3.14159" upper="3.14159" effort="1" velocity="1"/>\n  </joint>\n  <joint name="wrist"',
            '<limit lower="0.5" upper="3" effort="1" velocity="1"/>\n  </joint>\n  <joint name="wrist"',
        )
    )
    # Without --q the check is at the rest configuration, zero clamped into the limits.
    process = cli.run("check", limited, "--srdf", srdf)
    assert "q: shoulder=0 elbow=0.5 wrist=0" in process.stdout
    assert "warning" not in process.stderr
    process = cli.run("check", limited, "--srdf", srdf, "--q", "0", "3.1", "0")
    assert (
        "--q is outside the joint limits of robot 'collision_arm': elbow = 3.1 not in [0.5, 3]"
        in process.stderr
    )
