"""Mesh files as every part of yarvel that reads them finds them.

One small robot names its `upper` link's visual and collision mesh in each way a
robot file can (package://, $(find) in xacro, file:// absolute and relative, a plain
relative name; packages from --package-dir, NAME=DIR and ROS_PACKAGE_PATH), and
every command that reads meshes loads it with --strict-meshes, so a mesh not found
is an error. The commands run from a folder of their own: a name read against the
working directory is not found. Then the same commands on a mesh that is missing,
empty or corrupt: a warning naming the link and the file and a normal end, or an
error with --strict-meshes.
"""

import logging

import pytest

import yarvel

pytestmark = pytest.mark.skipif(
    not hasattr(yarvel, "CollisionChecker"), reason="built without the collision component"
)

XACRO_NS = 'xmlns:xacro="http://www.ros.org/wiki/xacro"'


def cube_stl(size):
    """ASCII STL of a cube of edge `size` centred on the origin."""
    h = size / 2
    corners = [(x, y, z) for x in (-h, h) for y in (-h, h) for z in (-h, h)]
    # fmt: off
    faces = [(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1),
             (2, 3, 7), (2, 7, 6), (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)]
    # fmt: on
    lines = ["solid cube"]
    for face in faces:
        lines += ["facet normal 0 0 0", "outer loop"]
        lines += [f"vertex {' '.join(str(c) for c in corners[i])}" for i in face]
        lines += ["endloop", "endfacet"]
    return "\n".join(lines + ["endsolid cube", ""])


def robot_text(mesh, xacro=False):
    """base -(j1, about z)- upper (the mesh) -(j2, about y)- fore -(fixed)- tip."""
    return f"""<?xml version="1.0"?>
<robot name="meshbot" {XACRO_NS if xacro else ""}>
  <link name="base"><collision><geometry><box size="0.2 0.2 0.1"/></geometry></collision></link>
  <link name="upper">
    <visual><geometry><mesh filename="{mesh}"/></geometry></visual>
    <collision><origin xyz="0 0 0.25"/><geometry><mesh filename="{mesh}"/></geometry></collision>
  </link>
  <link name="fore">
    <collision><origin xyz="0.4 0 0"/><geometry><box size="0.8 0.05 0.05"/></geometry></collision>
  </link>
  <link name="tip"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="upper"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/>
  </joint>
  <joint name="j2" type="revolute"><parent link="upper"/><child link="fore"/>
    <origin xyz="0 0 0.5"/><axis xyz="0 1 0"/><limit lower="-1" upper="1" effort="1" velocity="1"/>
  </joint>
  <joint name="to_tip" type="fixed"><parent link="fore"/><child link="tip"/>
    <origin xyz="0.8 0 0"/></joint>
</robot>
"""


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """tmp/ws/meshpkg (a package), tmp/robot/meshes, tmp/abs (absolute paths), and
    tmp/elsewhere, the working directory; each holds the mesh upper.stl."""
    monkeypatch.delenv("ROS_PACKAGE_PATH", raising=False)
    for folder in ("ws/meshpkg/meshes", "robot/meshes", "abs", "elsewhere/meshes"):
        (tmp_path / folder).mkdir(parents=True)
    (tmp_path / "ws" / "meshpkg" / "package.xml").write_text("<package/>")
    for folder in ("ws/meshpkg/meshes", "robot/meshes", "abs"):
        (tmp_path / folder / "upper.stl").write_text(cube_stl(0.1))
    (tmp_path / "scene.json").write_text(
        '{"obstacles": [{"name": "ball", "type": "sphere", "radius": 0.1, "xyz": [3, 0, 0]}]}'
    )
    monkeypatch.chdir(tmp_path / "elsewhere")
    return tmp_path


# (name, mesh name in the file, whether the file is xacro, extra arguments, ROS_PACKAGE_PATH)
# fmt: off
PATH_FORMS = [
    ("package-dir", "package://meshpkg/meshes/upper.stl", False, ["--package-dir", "{ws}"], None),
    ("package-dir-named", "package://meshpkg/meshes/upper.stl", False,
     ["--package-dir", "meshpkg={ws}/meshpkg"], None),
    ("ros-package-path", "package://meshpkg/meshes/upper.stl", False, [], "{ws}"),
    ("find-in-xacro", "$(find meshpkg)/meshes/upper.stl", True, ["--package-dir", "{ws}"], None),
    ("file-absolute", "file://{tmp}/abs/upper.stl", False, [], None),
    ("file-relative", "file://meshes/upper.stl", False, [], None),
    ("plain-relative", "meshes/upper.stl", False, [], None),
]
# fmt: on

# (name, command line after the robot file); {out} is a file in the temporary folder.
# fmt: off
COMMANDS = [
    ("check", ["check", "{robot}", "--sample", "5", "--obstacles", "{tmp}/scene.json"]),
    ("collisions", ["collisions", "{robot}", "--sample", "5"]),
    ("ik", ["ik", "{robot}", "--end", "tip", "--position-only", "--pose", "0.8", "0", "0.6",
            "--collision-free", "--sample", "5", "--obstacles", "{tmp}/scene.json"]),
    ("reach", ["reach", "{robot}", "--end", "tip", "--position-only", "--resolution", "0.6",
               "--collision-free", "--threads", "1", "--max-attempts", "2"]),
    ("show-collision", ["show", "{robot}", "--collision", "--sample", "5", "-o", "{tmp}/p.png"]),
]
# fmt: on


def write_robot(tree, mesh, xacro):
    path = tree / "robot" / ("meshbot.urdf.xacro" if xacro else "meshbot.urdf")
    path.write_text(robot_text(mesh.replace("{tmp}", str(tree)), xacro))
    return path


def filled(args, tree, robot):
    return [
        str(arg)
        .replace("{robot}", str(robot))
        .replace("{ws}", str(tree / "ws"))
        .replace("{tmp}", str(tree))
        for arg in args
    ]


def needs(command):
    if command == "show-collision":
        pytest.importorskip("matplotlib")
        pytest.importorskip("trimesh")
    if command == "view":
        pytest.importorskip("viser")
        pytest.importorskip("trimesh")


@pytest.mark.parametrize("form, mesh, xacro, extra, ros_path", PATH_FORMS,
                         ids=[form[0] for form in PATH_FORMS])  # fmt: skip
@pytest.mark.parametrize("command, args", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_every_command_finds_the_mesh_in_every_form(
    cli, tree, monkeypatch, form, mesh, xacro, extra, ros_path, command, args
):
    needs(command)
    if xacro:
        pytest.importorskip("xacro")
    if ros_path:
        monkeypatch.setenv("ROS_PACKAGE_PATH", ros_path.replace("{ws}", str(tree / "ws")))
    robot = write_robot(tree, mesh, xacro)
    result = cli.run(*filled(args + extra + ["--strict-meshes"], tree, robot))
    assert "warning" not in result.stderr, result.stderr


@pytest.mark.parametrize("form, mesh, xacro, extra, ros_path", PATH_FORMS,
                         ids=[form[0] for form in PATH_FORMS])  # fmt: skip
def test_the_viewer_finds_the_mesh_from_what_the_robot_remembers(
    tree, monkeypatch, form, mesh, xacro, extra, ros_path
):
    needs("view")
    if xacro:
        pytest.importorskip("xacro")
    if ros_path:
        monkeypatch.setenv("ROS_PACKAGE_PATH", ros_path.replace("{ws}", str(tree / "ws")))
    dirs = [entry.replace("{ws}", str(tree / "ws")) for entry in extra[1:]]
    robot = yarvel.load_robot(write_robot(tree, mesh, xacro), package_dirs=dirs or None)
    robot.strict_meshes = True
    # Neither the viewer nor the checker is told where the files are: the robot knows.
    viewer = yarvel.view(robot, end="tip", port=0)
    try:
        assert viewer.server.scene.get_handle_by_name("/robot/upper/visual0") is not None
    finally:
        viewer.close()
    yarvel.CollisionChecker(robot)


UNREADABLE = [
    ("missing", None),
    ("empty", ""),
    ("corrupt", "solid cube\nfacet normal 0 0 0\nouter loop\nvertex 0 0\n"),
]


def write_unreadable(tree, text):
    if text is not None:
        (tree / "robot" / "meshes" / "bad.stl").write_text(text)
    return write_robot(tree, "meshes/bad.stl", False)


@pytest.mark.parametrize("kind, text", UNREADABLE, ids=[u[0] for u in UNREADABLE])
@pytest.mark.parametrize("command, args", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_an_unreadable_mesh_is_a_warning_or_with_strict_meshes_an_error(
    cli, tree, kind, text, command, args
):
    needs(command)
    robot = write_unreadable(tree, text)
    path = str(tree / "robot" / "meshes" / "bad.stl")
    result = cli.run(*filled(args, tree, robot))
    warnings = [line for line in result.stderr.splitlines() if line.startswith("yarvel: warning")]
    assert all("link 'upper'" in line and path in line for line in warnings), warnings
    # reach holds the library's warnings back while it builds its solvers.
    assert warnings or command == "reach"
    strict = cli.run(*filled(args + ["--strict-meshes"], tree, robot), check_code=1)
    assert strict.stderr.startswith("yarvel: error: ") and strict.stderr.count("\n") == 1
    assert "link 'upper'" in strict.stderr and path in strict.stderr


@pytest.mark.parametrize("kind, text", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_the_viewer_draws_a_stick_for_an_unreadable_mesh(tree, caplog, kind, text):
    needs("view")
    robot = yarvel.load_robot(write_unreadable(tree, text))
    with caplog.at_level(logging.WARNING, logger="yarvel"):
        viewer = yarvel.view(robot, end="tip", port=0)
    try:
        assert viewer.server.scene.get_handle_by_name("/robot/upper/visual0") is None
        assert viewer.server.scene.get_handle_by_name("/robot/upper/stick").visible
    finally:
        viewer.close()
    assert any("bad.stl" in record.getMessage() for record in caplog.records)
    robot.strict_meshes = True
    with pytest.raises(RuntimeError, match="bad.stl"):
        yarvel.view(robot, end="tip", port=0)


@pytest.mark.parametrize("suffix", ["obj", "stl", "ply"])
def test_show_collision_draws_a_smooth_mesh_of_any_kind(cli, tree, suffix):
    # A sphere has no sharp edge: its wire frame was once empty, and the picture failed.
    needs("show-collision")
    import trimesh

    trimesh.creation.icosphere(subdivisions=3, radius=0.1).export(tree / "robot" / f"ball.{suffix}")
    robot = write_robot(tree, f"ball.{suffix}", False)
    cli.run("show", robot, "--collision", "--sample", "5", "--strict-meshes", "-o", tree / "p.png")
    assert (tree / "p.png").stat().st_size > 0
