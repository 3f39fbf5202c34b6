"""yarvel info against the installed package."""

import pytest

import yarvel
from conftest import BRANCHED, BRANCHED_ORDER, VENDOR, limit, robot_path, write_urdf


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


# A gripper on a 2-joint arm: the right finger mirrors the left, which is a side
# branch of the chain to the right finger; the wrist mimics the shoulder on the path.
MIMIC_GRIPPER = [
    ("shoulder", "revolute", "base", "upper", limit(-2, 2)),
    ("wrist", "revolute", "upper", "palm", limit(-2, 2) + "<mimic joint='shoulder'/>"),
    ("left", "prismatic", "palm", "left_finger", limit(0, 0.04)),
    (
        "right",
        "prismatic",
        "palm",
        "right_finger",
        limit(-0.04, 0) + "<mimic joint='left' multiplier='-1'/>",
    ),
    ("camera", "fixed", "palm", "camera_frame", ""),
]


# A planar base under a floating body: 3 + 6 entries before the arm's.
MOBILE_BASE = [
    ("drive", "planar", "world", "base", ""),
    ("body", "floating", "base", "torso", ""),
    ("arm", "revolute", "torso", "hand", limit(-1, 1)),
    ("mast", "revolute", "base", "camera", limit(-1, 1)),
]


def deep_chain(count):
    return [(f"j{i}", "revolute", f"l{i - 1}", f"l{i}", limit(-1, 1)) for i in range(1, count + 1)]


def wide_tree(count):
    return [(f"j{i}", "revolute", "root", f"l{i}", limit(-1, 1)) for i in range(1, count)]


@pytest.mark.parametrize(
    "joints, links",
    [
        (BRANCHED, 5),
        (MIMIC_GRIPPER, 6),
        (MOBILE_BASE, 5),
        (deep_chain(1000), 1001),
        pytest.param(wide_tree(10_000), 10_000, marks=pytest.mark.slow),
    ],
    ids=["branched", "mimic gripper", "mobile base", "1,000 deep", "10,000 wide"],
)
def test_info_chains_agree_with_the_library_on_every_tree_shape(cli, tmp_path, joints, links):
    robot_file = write_urdf(tmp_path / "robot.urdf", "shape", joints)
    data = cli.run_json("info", robot_file)
    assert data["links"] == links
    robot = yarvel.Robot.from_urdf_file(robot_file)
    leaves = [
        link.get_name() for link in robot.get_links() if not robot.get_child_joints(link.get_name())
    ]
    assert sorted(chain["end"] for chain in data["chains"]) == sorted(leaves)
    # A chain object per leaf is what made wide trees slow; as an oracle, a sample will do.
    for chain in data["chains"][:3] + data["chains"][-3:]:
        assert chain["dof"] == yarvel.KinematicChain(robot, chain["end"]).get_num_joints()
    text = cli.run("info", robot_file).stdout
    assert f"{links} links" in text and "serial chains" in text


def test_info_prints_the_tree_in_file_order_and_deep_chains_with_their_depth(cli, tmp_path):
    text = cli.run("info", write_urdf(tmp_path / "branched.urdf", "branched", BRANCHED)).stdout
    tree = text.splitlines()[1:6]
    assert [line.split("  (")[0].lstrip("│├└─ ") for line in tree] == BRANCHED_ORDER
    assert tree[1:] == [
        "├── b  (jb: revolute)",
        "│   ├── z  (jz: revolute)",
        "│   └── c  (jc: continuous)",
        "└── a  (ja: fixed)",
    ]
    deep = cli.run("info", write_urdf(tmp_path / "deep.urdf", "deep", deep_chain(1000))).stdout
    lines = deep.splitlines()
    assert "└── l1  (j1: revolute)" in lines
    first = lines.index("└── l1  (j1: revolute)")
    last = lines[first + 999]
    assert last.endswith("[depth 1000] l1000  (j1000: revolute)")
    # Each link's line starts in its depth's column: 4 per level, up to the drawn ones.
    for depth in (1, 16, 17, 18, 1000):
        line = lines[first + depth - 1]
        assert line.index(f"l{depth} ") == 4 * (min(depth, 17) - 1) + 4 + (
            len(f"[depth {depth}] ") if depth > 16 else 0
        ), line
    assert max(len(line) for line in lines) < 110  # the guides stop growing
