"""Xacro files and package paths, from Python and on the command line.

Every case uses a small tree written by the test: a package ``mypkg`` whose
macro file defines one revolute segment, and a robot file outside the package
that includes it (through ``$(find mypkg)`` or ``package://``), calls the
macro twice and places the second segment at the xacro argument ``length``.
"""

import ast
import io
import json
import pathlib
import sys
import warnings

import pytest

import yarvel
from conftest import robot_path
from yarvel import cli as yarvel_cli

XACRO_NS = 'xmlns:xacro="http://www.ros.org/wiki/xacro"'

SEGMENT_MACRO = f"""<?xml version="1.0"?>
<robot {XACRO_NS}>
  <xacro:macro name="segment" params="name parent x">
    <link name="${{name}}">
      <visual><geometry><mesh filename="package://mypkg/meshes/${{name}}.stl"/></geometry></visual>
    </link>
    <joint name="${{name}}_joint" type="revolute">
      <parent link="${{parent}}"/><child link="${{name}}"/>
      <origin xyz="${{x}} 0 0"/><axis xyz="0 0 1"/>
      <limit lower="-1" upper="1" effort="1" velocity="1"/>
    </joint>
  </xacro:macro>
</robot>
"""

FIND_INCLUDE = "$(find mypkg)/urdf/segment.xacro"
PACKAGE_INCLUDE = "package://mypkg/urdf/segment.xacro"


def robot_xacro(include):
    return f"""<?xml version="1.0"?>
<robot name="xarm" {XACRO_NS}>
  <xacro:arg name="length" default="0.5"/>
  <xacro:include filename="{include}"/>
  <link name="base"/>
  <xacro:segment name="one" parent="base" x="0"/>
  <xacro:segment name="two" parent="one" x="$(arg length)"/>
</robot>
"""


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """tmp/ws/mypkg (the package) and tmp/robot/arm.urdf.xacro (outside it)."""
    monkeypatch.delenv("ROS_PACKAGE_PATH", raising=False)
    package = tmp_path / "ws" / "mypkg"
    (package / "urdf").mkdir(parents=True)
    (package / "package.xml").write_text("<package/>")
    (package / "urdf" / "segment.xacro").write_text(SEGMENT_MACRO)
    (tmp_path / "robot").mkdir()
    (tmp_path / "robot" / "arm.urdf.xacro").write_text(robot_xacro(FIND_INCLUDE))
    (tmp_path / "robot" / "by_uri.xacro").write_text(robot_xacro(PACKAGE_INCLUDE))
    return tmp_path


def second_segment_x(robot):
    return robot.get_joint("two_joint").get_origin().translation()[0]


@pytest.mark.parametrize(
    "robot_file, mappings, package_dirs, environment, length",
    [
        # The argument's default, and mappings overriding it.
        ("arm.urdf.xacro", None, ["{ws}"], None, 0.5),
        ("arm.urdf.xacro", {"length": "0.8"}, ["{ws}"], None, 0.8),
        # Every way of naming the package: a folder of packages (str or Path),
        # NAME=PATH, ROS_PACKAGE_PATH.
        ("arm.urdf.xacro", None, [pathlib.Path("{ws}")], None, 0.5),
        ("arm.urdf.xacro", None, ["mypkg={ws}/mypkg"], None, 0.5),
        ("arm.urdf.xacro", {"length": "-1.5"}, None, "{ws}", -1.5),
        # A package:// include name goes through the same resolver.
        ("by_uri.xacro", None, ["{ws}"], None, 0.5),
    ],
)
def test_from_xacro_file_expands_arguments_macros_and_packages(
    tree, monkeypatch, robot_file, mappings, package_dirs, environment, length
):
    def in_tree(entry):
        return type(entry)(str(entry).replace("{ws}", str(tree / "ws")))

    if environment is not None:
        monkeypatch.setenv("ROS_PACKAGE_PATH", in_tree(environment))
    dirs = None if package_dirs is None else [in_tree(entry) for entry in package_dirs]
    robot = yarvel.Robot.from_xacro_file(tree / "robot" / robot_file, mappings, dirs)
    assert robot.get_name() == "xarm"
    assert robot.get_joint_names() == ["one_joint", "two_joint"]  # the macro, twice
    assert second_segment_x(robot) == pytest.approx(length)
    # Mesh references keep their package URI; the resolver finds the file later.
    mesh = robot.get_link("two").get_visuals()[0].geometry.mesh_filename
    assert mesh == "package://mypkg/meshes/two.stl"
    assert yarvel.resolve_resource(mesh, package_dirs=[tree / "ws"]) == str(
        tree / "ws" / "mypkg" / "meshes" / "two.stl"
    )


@pytest.mark.parametrize(
    "robot_file, uri",
    [("arm.urdf.xacro", "package://mypkg"), ("by_uri.xacro", "package://mypkg/urdf/segment.xacro")],
)
def test_a_package_nothing_names_is_an_error_naming_it(tree, robot_file, uri):
    path = tree / "robot" / robot_file
    with pytest.raises(RuntimeError) as error:
        yarvel.Robot.from_xacro_file(path)
    message = str(error.value)
    assert message.startswith(
        f"xacro: {path}: Cannot resolve '{uri}': no package 'mypkg' found; "
        f"searched {tree / 'robot'}, {tree}, "
    )
    assert message.count("Cannot resolve") == 1


def test_an_undefined_argument_is_a_xacro_error(tree):
    path = tree / "robot" / "undefined.xacro"
    path.write_text(f'<robot name="r" {XACRO_NS}><link name="$(arg missing)"/></robot>')
    with pytest.raises(RuntimeError, match="Undefined substitution argument missing"):
        yarvel.Robot.from_xacro_file(path)


@pytest.mark.parametrize("load", [
    lambda path, mappings, dirs: yarvel.Robot.from_xacro_file(path, mappings, dirs),
    lambda path, mappings, dirs: yarvel.load_robot(path, mappings=mappings, package_dirs=dirs),
    lambda path, mappings, dirs: yarvel.expand_xacro(path, mappings=mappings, package_dirs=dirs),
], ids=["from_xacro_file", "load_robot", "expand_xacro"])  # fmt: skip
def test_an_argument_the_file_does_not_declare_is_an_error_listing_those_it_does(tree, load):
    path = tree / "robot" / "arm.urdf.xacro"
    with pytest.raises(ValueError) as error:
        load(path, {"lenght": "0.8", "length": "0.8"}, [tree / "ws"])
    assert str(error.value) == f"xacro: {path}: unknown argument lenght; declared: length"
    macros = tree / "macros.xacro"
    macros.write_text(MACROS_ONLY_CASES[1][0])
    with pytest.raises(ValueError, match="unknown arguments a, b; it declares no arguments$"):
        load(macros, {"a": "1", "b": "2"}, None)


def test_expand_xacro_returns_the_urdf_text(tree):
    text = yarvel.expand_xacro(tree / "robot" / "arm.urdf.xacro", {"length": "0.25"}, [tree / "ws"])
    assert second_segment_x(yarvel.Robot.from_urdf_string(text)) == pytest.approx(0.25)


def test_without_xacro_the_error_says_how_to_install_it(tree, monkeypatch):
    monkeypatch.setitem(sys.modules, "xacro", None)  # makes `import xacro` fail
    with pytest.raises(ImportError, match=r"pip install 'yarvel\[xacro\]'"):
        yarvel.Robot.from_xacro_file(tree / "robot" / "arm.urdf.xacro")


MACROS_ONLY_CASES = [
    # (file text, whether the result parses)
    (SEGMENT_MACRO, False),  # no robot name, no link: the reader refuses it too
    (
        f'<robot name="lib" {XACRO_NS}><link name="anchor"/>'
        '<xacro:macro name="m"><link name="x"/></xacro:macro></robot>',
        True,
    ),
]


@pytest.mark.parametrize("text, parses", MACROS_ONLY_CASES)
def test_a_file_of_macros_only_gives_a_warning(tmp_path, text, parses):
    path = tmp_path / "macros.xacro"
    path.write_text(text)
    with pytest.warns(UserWarning, match="holds only macros") as caught:
        if parses:
            assert yarvel.Robot.from_xacro_file(path).get_links()[0].get_name() == "anchor"
        else:
            with pytest.raises(RuntimeError, match="Robot missing 'name' attribute"):
                yarvel.Robot.from_xacro_file(path)
    assert caught[0].filename == __file__  # points at the caller


def test_a_robot_gives_no_macro_warning(tree):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yarvel.Robot.from_xacro_file(tree / "robot" / "arm.urdf.xacro", None, [tree / "ws"])


def test_resolve_resource_takes_paths_and_refuses_leaving_the_package(tree, monkeypatch):
    urdf = tree / "ws" / "mypkg" / "urdf" / "robot.urdf"
    # Found above the URDF file: the folder named like the package.
    assert yarvel.resolve_resource("package://mypkg/meshes/a.stl", urdf_path=urdf) == str(
        tree / "ws" / "mypkg" / "meshes" / "a.stl"
    )
    assert yarvel.resolve_resource(pathlib.Path("meshes/a.stl")) == "meshes/a.stl"
    with pytest.raises(RuntimeError, match=r"leaves package 'mypkg' through '\.\.'"):
        yarvel.resolve_resource("package://mypkg/../../secret", urdf_path=urdf)
    with pytest.raises(TypeError):
        yarvel.resolve_resource("package://mypkg", package_dirs=[1])


def test_the_stubs_describe_both_functions():
    import _yarvel

    stubs = ast.parse(
        (pathlib.Path(_yarvel.__file__).parent / "_yarvel-stubs" / "__init__.pyi").read_text()
    )
    functions = {node.name: node for node in stubs.body if isinstance(node, ast.FunctionDef)}
    robot = next(
        node for node in stubs.body if isinstance(node, ast.ClassDef) and node.name == "Robot"
    )
    method = next(
        node
        for node in robot.body
        if isinstance(node, ast.FunctionDef) and node.name == "from_xacro_file"
    )
    assert [ast.unparse(decorator) for decorator in method.decorator_list] == ["staticmethod"]
    assert [arg.arg for arg in method.args.args] == ["path", "mappings", "package_dirs"]
    assert ast.unparse(method.returns) == "Robot"
    resolve = functions["resolve_resource"]
    assert [arg.arg for arg in resolve.args.args] == ["uri", "package_dirs", "urdf_path"]


# --- the command ------------------------------------------------------------------


def run(capfd, *args):
    """main() of the command here; (exit status, stdout, stderr)."""
    capfd.readouterr()
    log_level = yarvel.get_log_level()
    try:
        code = yarvel_cli.main([str(arg) for arg in args])
    finally:
        yarvel.set_log_level(log_level)
    out, err = capfd.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "extra, x",
    [
        (["--package-dir", "{ws}"], 0.5),
        (["--package-dir", "{tmp}/robot", "--package-dir", "{ws}", "--arg", "length=0.8"], 0.8),
        (["--package-dir", "mypkg={ws}/mypkg", "--arg", "length=2", "--arg", "length=0.25"], 0.25),
    ],
)
def test_command_takes_xacro_arguments_and_package_folders(capfd, tree, extra, x):
    extra = [arg.replace("{ws}", str(tree / "ws")).replace("{tmp}", str(tree)) for arg in extra]
    code, out, err = run(
        capfd, "fk", tree / "robot" / "arm.urdf.xacro", "--end", "two", *extra, "--json"
    )
    assert (code, err) == (0, "")
    assert json.loads(out)["position"] == pytest.approx([x, 0, 0])


@pytest.mark.parametrize(
    "args, code, text",
    [
        (["info", "{robot}"], 1, "Cannot resolve 'package://mypkg'"),
        (["info", "{robot}", "--package-dir", "{ws}", "--arg", "length"], 2,
         "expected NAME=VALUE, got 'length'"),
        (["info", robot_path("planar2.urdf"), "--arg", "a=1"], 1, "--arg is for xacro files"),
        (["info", "{robot}", "--package-dir", "{ws}", "--arg", "lenght=1"], 1,
         "unknown argument lenght; declared: length"),
        (["info", robot_path("planar2.urdf"), "--args"], 1, "--args lists a xacro file's arguments"),
        (["expand", "{robot}", "--package-dir", "{ws}", "--arg", "lenght=1"], 1,
         "unknown argument lenght; declared: length"),
        (["expand", "{robot}"], 1, "Cannot resolve 'package://mypkg'"),
        (["expand", "{ws}/none.xacro"], 1, "no such file: "),
        (["expand", "{robot}", "--package-dir", "{ws}", "-o", "{ws}/none/out.urdf"], 1,
         "no such folder"),
    ],
)  # fmt: skip
def test_command_errors_are_one_line(capfd, tree, args, code, text):
    args = [
        arg.replace("{robot}", str(tree / "robot" / "arm.urdf.xacro")).replace(
            "{ws}", str(tree / "ws")
        )
        for arg in args
    ]
    status, out, err = run(capfd, *args)
    assert status == code
    assert err.startswith("yarvel: error: ") and err.count("\n") == 1, err
    assert text in err
    assert out == ""


@pytest.mark.parametrize("json_output", [False, True])
def test_info_lists_the_declared_arguments_with_their_defaults(capfd, tree, json_output):
    code, out, err = run(
        capfd,
        "info",
        tree / "robot" / "arm.urdf.xacro",
        "--args",
        "--package-dir",
        tree / "ws",
        *(["--json"] if json_output else []),
    )
    assert (code, err) == (0, "")
    if json_output:
        assert json.loads(out) == {"length": "0.5"}
    else:
        assert "length" in out and "0.5" in out


def test_expand_writes_the_urdf_to_stdout_or_a_file(capfd, tree):
    robot = tree / "robot" / "arm.urdf.xacro"
    code, out, err = run(capfd, "expand", robot, "--package-dir", tree / "ws", "--arg", "length=2")
    assert (code, err) == (0, "")
    assert second_segment_x(yarvel.Robot.from_urdf_string(out)) == pytest.approx(2)
    target = tree / "arm.urdf"
    target.write_text("previous")
    # A failed expansion leaves the file as it was.
    code, _, _ = run(capfd, "expand", robot, "--arg", "length=3", "-o", target)
    assert code == 1 and target.read_text() == "previous"
    code, out, err = run(capfd, "expand", robot, "--package-dir", tree / "ws", "-o", target)
    assert (code, out, err) == (0, "", "")
    assert second_segment_x(yarvel.Robot.from_urdf_file(target)) == pytest.approx(0.5)


def test_command_without_xacro_says_how_to_install_it_and_reads_plain_urdf(
    capfd, tree, monkeypatch
):
    monkeypatch.setitem(sys.modules, "xacro", None)
    code, _, err = run(capfd, "info", tree / "robot" / "arm.urdf.xacro")
    assert code == 1
    assert err.endswith(
        "needs the xacro package, which is not installed: pip install 'yarvel[xacro]'\n"
    )
    # An expanded file that still declares the namespace is plain URDF.
    vendor = pathlib.Path(__file__).resolve().parent / "data" / "vendor_arm.urdf"
    code, out, err = run(capfd, "info", vendor, "--json")
    assert (code, err) == (0, "")
    assert json.loads(out)["name"] == "va6"


# --- a xacro file is a program: expanded only when asked -----------------------------

# Makes the folder MARKER when expanded: ${...} reaches xacro's module globals
# through the Python names xacro exposes, and from there `os`.
PAYLOAD = f"""<?xml version="1.0"?>
<robot name="r" {XACRO_NS}>
  <xacro:property name="f" value="${{xacro.load_yaml}}"/>
  <xacro:property name="d" value="${{python.vars(python.type(f))['__globals__']}}"/>
  <link name="${{python.vars(python.type(d))['__get__'](d, f)['os'].mkdir('MARKER') or 'base'}}"/>
  <link name="tip"/>
  <joint name="fixed" type="fixed"><parent link="base"/><child link="tip"/></joint>
</robot>
"""


@pytest.fixture
def payload(tmp_path):
    """(a .urdf file holding the payload, the marker folder it would make)."""
    marker = tmp_path / "marker"
    path = tmp_path / "robot.urdf"
    path.write_text(PAYLOAD.replace("MARKER", str(marker)))
    return path, marker


@pytest.mark.parametrize("how, text", [
    ("python", "pass xacro=True if the file comes from a trusted source"),
    ("command", "add --xacro if the file comes from a trusted source"),
    ("stdin", "<stdin>: holds unexpanded xacro"),
    ("viewer", "pass xacro=True"),
])  # fmt: skip
def test_a_urdf_file_holding_xacro_is_refused_unexpanded(capfd, monkeypatch, payload, how, text):
    path, marker = payload
    if how == "viewer":
        pytest.importorskip("viser")
    if how in ("python", "viewer"):
        load = yarvel.load_robot if how == "python" else yarvel.view
        with pytest.raises(RuntimeError) as error:
            load(path)
        message = str(error.value)
    else:
        if how == "stdin":
            monkeypatch.setattr(sys, "stdin", io.StringIO(path.read_text()))
        code, out, message = run(capfd, "info", "-" if how == "stdin" else path)
        assert (code, out) == (1, "")
        assert message.startswith("yarvel: error: ") and message.count("\n") == 1, message
    assert text in message and "a xacro file is a program" in message
    assert not marker.exists()


@pytest.mark.parametrize("how", ["python", "command", "suffix"])
def test_a_xacro_file_is_expanded_when_asked_or_named_so(capfd, payload, how):
    path, marker = payload
    if how == "python":
        assert yarvel.load_robot(path, xacro=True).get_root_link() == "base"
    else:
        if how == "suffix":
            path = path.rename(path.with_suffix(".urdf.xacro"))
        code, out, err = run(
            capfd, "info", path, "--json", *(["--xacro"] if how == "command" else [])
        )
        assert (code, err) == (0, ""), err
    assert marker.is_dir()


@pytest.mark.parametrize("text, holds", [
    (f'<robot name="r" {XACRO_NS}><link name="a"/></robot>', False),
    (f'<robot name="r" {XACRO_NS}><link name="${{n}}"/></robot>', True),
    (f'<robot name="r" {XACRO_NS}><link name="$(arg n)"/></robot>', True),
    (f'<robot name="r" {XACRO_NS}><xacro:include filename="x"/></robot>', True),
    (f'<robot name="r" {XACRO_NS}><link name="a" xacro:if="1"/></robot>', True),
    (f'<robot name="r" {XACRO_NS}><link name="a"><!-- ${{n}} --></link></robot>', False),
    ('<robot name="r"><link name="${n}"/></robot>', False),  # the reader says why
    ("not xml", False),
])  # fmt: skip
def test_holds_unexpanded_xacro(text, holds):
    from yarvel import _xacro

    assert _xacro.holds_unexpanded_xacro(io.BytesIO(text.encode())) == holds


def test_command_prints_the_macro_warning_on_stderr(capfd, tmp_path):
    path = tmp_path / "macros.xacro"
    path.write_text(MACROS_ONLY_CASES[1][0])
    code, out, err = run(capfd, "info", path, "--json")
    assert code == 0
    assert err == (
        f"yarvel: warning: {path} holds only macros (1 link, no joint once "
        "expanded): include it from a xacro file that calls them, and load that one\n"
    )
    assert json.loads(out)["links"] == 1
