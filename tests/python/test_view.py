"""The browser viewer's server side, driven through viser's Python API and a page client.

The page itself (rendering in a real browser) is checked by
scripts/view_browser_check.py, which .ci/run runs.
"""

import contextlib
import html
import logging
import math
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

import yarvel
from conftest import YARVEL, default_sigint

viser = pytest.importorskip("viser")
trimesh = pytest.importorskip("trimesh")

from yarvel import viewer as viewer_module  # noqa: E402
from yarvel.viewer import _remote  # noqa: E402

# base -> (j1 revolute) -> l1 -> (j2 continuous) -> l2 -> (fixed) -> tip, and a gripper
# side branch on l2: finger_a (prismatic) and finger_b mimicking it. l1 has a mesh that
# exists; l2 and finger_b name one that does not, so its warning must come once.
FIXTURE = """<?xml version="1.0"?>
<robot name="fixture">
  <material name="blue"><color rgba="0 0 1 1"/></material>
  <link name="base">
    <visual><geometry><box size="0.2 0.2 0.1"/></geometry><material name="blue"/></visual>
  </link>
  <link name="l1">
    <visual><geometry><mesh filename="meshes/part.stl"/></geometry></visual>
    <visual><geometry><cylinder radius="0.03" length="0.4"/></geometry>
      <material name="green"><color rgba="0 1 0 1"/></material></visual>
  </link>
  <link name="l2">
    <visual><geometry><mesh filename="meshes/gone.stl"/></geometry></visual>
  </link>
  <link name="tip"><visual><geometry><sphere radius="0.02"/></geometry></visual></link>
  <link name="finger_a"/>
  <link name="finger_b">
    <visual><geometry><mesh filename="meshes/gone.stl"/></geometry></visual>
  </link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/>
    <limit lower="-1.5" upper="1.5" effort="1" velocity="1"/>
  </joint>
  <joint name="j2" type="continuous"><parent link="l1"/><child link="l2"/>
    <origin xyz="0 0 0.4"/><axis xyz="0 1 0"/>
  </joint>
  <joint name="to_tip" type="fixed"><parent link="l2"/><child link="tip"/>
    <origin xyz="0.3 0 0"/></joint>
  <joint name="finger_a" type="prismatic"><parent link="l2"/><child link="finger_a"/>
    <origin xyz="0.1 0 0"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.04" effort="1" velocity="1"/>
  </joint>
  <joint name="finger_b" type="prismatic"><parent link="l2"/><child link="finger_b"/>
    <origin xyz="0.1 0 0"/><axis xyz="0 -1 0"/>
    <limit lower="0" upper="0.04" effort="1" velocity="1"/>
    <mimic joint="finger_a" multiplier="1" offset="0"/>
  </joint>
</robot>
"""


@pytest.fixture
def fixture_file(tmp_path):
    (tmp_path / "meshes").mkdir()
    trimesh.creation.box((0.05, 0.05, 0.05)).export(tmp_path / "meshes" / "part.stl")
    path = tmp_path / "fixture.urdf"
    path.write_text(FIXTURE)
    return path


@pytest.fixture
def fixture_viewer(fixture_file):
    viewer = yarvel.view(fixture_file, end="tip", port=0)
    yield viewer
    viewer.close()


def node_pose(viewer, link):
    handle = viewer.server.scene.get_handle_by_name(f"/robot/{link}")
    w, x, y, z = handle.wxyz
    return yarvel.Transform.from_position_quaternion(
        np.array(handle.position, float), np.array([x, y, z, w])
    )


def assert_pose(actual, expected, tolerance=1e-6):
    assert actual.allclose(expected, atol=tolerance), (actual, expected)


# --- joints, sliders and the scene ------------------------------------------------


def test_one_slider_per_independent_joint_within_its_range(fixture_viewer):
    ranges = {name: (slider.min, slider.max) for name, slider in fixture_viewer.sliders.items()}
    # The chain's joints first; the mimic joint has none; a continuous joint spans +/-pi.
    assert list(ranges) == ["j1", "j2", "finger_a"]
    assert ranges == {"j1": (-1.5, 1.5), "j2": (-math.pi, math.pi), "finger_a": (0.0, 0.04)}


@pytest.mark.parametrize("values", [{"j1": 0.7}, {"j1": -1.2, "j2": 3.0, "finger_a": 0.03}])
def test_sliders_move_the_links_to_the_poses_of_forward_kinematics(fixture_viewer, values):
    for name, value in values.items():
        fixture_viewer.sliders[name].value = value
    q = np.array([values.get("j1", 0.0), values.get("j2", 0.0)])
    np.testing.assert_allclose(fixture_viewer.q, q)
    fk = yarvel.ForwardKinematics(fixture_viewer.robot, "tip")
    for link in ("l1", "l2", "tip"):
        assert_pose(node_pose(fixture_viewer, link), fk.compute_to_link(q, link))
    # The side branch: finger_b follows finger_a, both moved by the finger slider.
    finger = values.get("finger_a", 0.0)
    l2 = fk.compute_to_link(q, "l2")
    for link, direction in (("finger_a", 1.0), ("finger_b", -1.0)):
        offset = yarvel.Transform.from_position_rpy(
            np.array([0.1, direction * finger, 0.0]), np.zeros(3)
        )
        assert_pose(node_pose(fixture_viewer, link), l2 * offset)
    # The handle sits on the end link, and the q text is the chain's vector.
    assert_pose(node_pose_of_handle(fixture_viewer), fk.compute(q))


def node_pose_of_handle(viewer):
    handle = viewer.server.scene.get_handle_by_name("/target")
    w, x, y, z = handle.wxyz
    return yarvel.Transform.from_position_quaternion(
        np.array(handle.position, float), np.array([x, y, z, w])
    )


@pytest.mark.parametrize("q, error", [
    ([0.1], "q has 1 values; the chain base -> tip has 2 joints"),
    ([0.1, float("nan")], "q: joint values must be finite"),
])  # fmt: skip
def test_set_q_refuses_a_wrong_vector(fixture_viewer, q, error):
    with pytest.raises(ValueError, match=error.replace("(", r"\(")):
        fixture_viewer.set_q(q)


def test_set_q_clamps_to_the_limits_as_the_sliders_do(fixture_viewer):
    fixture_viewer.set_q([2.0, -4.0])
    np.testing.assert_allclose(fixture_viewer.q, [1.5, -math.pi])


@pytest.mark.parametrize("text, q", [("0.5 -1", [0.5, -1.0]), ("[0.25, 2]", [0.25, 2.0]),
                                     ("0.5 nonsense", [0.0, 0.0]), ("1", [0.0, 0.0])])  # fmt: skip
def test_the_q_text_sets_q_when_it_reads_as_a_joint_vector(fixture_viewer, text, q):
    fixture_viewer._panel.q_text.value = text
    np.testing.assert_allclose(fixture_viewer.q, q)


def test_colours_come_from_the_urdf_inline_and_robot_level_materials(fixture_viewer):
    scene = fixture_viewer.server.scene
    assert scene.get_handle_by_name("/robot/base/visual0").color == (0, 0, 255)
    assert scene.get_handle_by_name("/robot/l1/visual1").color == (0, 255, 0)
    assert isinstance(scene.get_handle_by_name("/robot/l1/visual0"), viser.GlbHandle)


def test_a_missing_mesh_is_drawn_as_a_stick_figure_with_one_warning_per_file(fixture_file, caplog):
    with caplog.at_level(logging.WARNING, logger="yarvel"):
        viewer = yarvel.view(fixture_file, end="tip", port=0)
    try:
        warnings = [r.getMessage() for r in caplog.records if "gone.stl" in r.getMessage()]
        assert len(warnings) == 1 and "no such file" in warnings[0], warnings
        assert not any("part.stl" in r.getMessage() for r in caplog.records)
        scene = viewer.server.scene
        assert scene.get_handle_by_name("/robot/l2/visual0") is None
        assert scene.get_handle_by_name("/robot/l2/stick").visible
        assert not scene.get_handle_by_name("/robot/l1/stick").visible
    finally:
        viewer.close()


# --- the handle and the IK that follows it ----------------------------------------


def test_a_reachable_target_brings_the_end_link_there(fixture_viewer):
    fk = yarvel.ForwardKinematics(fixture_viewer.robot, "tip")
    fixture_viewer.set_q([0.2, 0.3])
    target = fk.compute(np.array([0.9, -2.5]))
    result = fixture_viewer.show_target(target)
    assert result.converged
    assert_pose(fk.compute(fixture_viewer.q), target, 1e-5)
    assert_pose(node_pose(fixture_viewer, "tip"), target, 1e-5)
    ball = fixture_viewer.server.scene.get_handle_by_name("/target/ball")
    assert ball.color == viewer_module.HANDLE_COLOUR


def test_an_unreachable_target_leaves_the_best_attempt_and_a_red_handle(fixture_viewer):
    far = yarvel.Transform.from_position_rpy(np.array([3.0, 0.0, 0.0]), np.zeros(3))
    result = fixture_viewer.show_target(far)
    assert not result.converged
    np.testing.assert_allclose(fixture_viewer.q, result.solution)
    ball = fixture_viewer.server.scene.get_handle_by_name("/target/ball")
    assert ball.color == viewer_module.UNREACHABLE_COLOUR
    assert "unreachable" in fixture_viewer._panel.status.content
    # Moving a joint brings the handle back onto the arm, no longer red.
    fixture_viewer.sliders["j1"].value = 0.1
    assert ball.color == viewer_module.HANDLE_COLOUR
    assert_pose(node_pose_of_handle(fixture_viewer), node_pose(fixture_viewer, "tip"))


def test_dragging_the_handle_on_the_page_moves_the_arm(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    q_start = np.array([0.1, 0.4, 0.0, 1.1, 0.0, 1.2, 0.0])
    with yarvel.view(arm7, end="tool", q=q_start, port=0) as viewer:
        with _remote.PageClient(viewer.url) as page:
            page.wait_for_scene()
            for step in range(1, 4):  # a short drag: each move is solved from the last
                target = fk.compute(q_start + 0.05 * step)
                position, (x, y, z, w) = target.as_position_quaternion()
                page.drag("/target", position, (w, x, y, z))
                page.wait_for(_remote.moved("/robot/tool"))
                assert_pose(fk.compute(viewer.q), target, 1e-5)
        # Distance mode keeps to the branch the drag started on (the redundant seventh
        # joint may drift a little along the self-motion).
        assert np.max(np.abs(viewer.q - (q_start + 0.15))) < 0.1


def test_the_free_tool_axis_lets_the_end_link_turn_about_it(arm7):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    q = np.array([0.1, 0.4, 0.0, 1.1, 0.0, 1.2, 0.0])
    turned = fk.compute(q) * yarvel.Transform.from_position_rpy(np.zeros(3), np.array([0, 0, 2.0]))
    with yarvel.view(arm7, end="tool", q=q, port=0, free_axis="z") as viewer:
        assert viewer.show_target(turned).converged
        reached = fk.compute(viewer.q)
        np.testing.assert_allclose(reached.translation(), turned.translation(), atol=1e-5)
        np.testing.assert_allclose(reached.rotation()[:, 2], turned.rotation()[:, 2], atol=1e-4)


@pytest.mark.parametrize("q, singular", [(np.zeros(7), True),  # stretched straight up
                                          ([0.1, 0.4, 0, 1.1, 0, 1.2, 0], False)])  # fmt: skip
def test_the_panel_shows_pose_manipulability_and_a_singularity_warning(arm7, q, singular):
    with yarvel.view(arm7, end="tool", q=q, port=0) as viewer:
        fk = yarvel.ForwardKinematics(arm7, "tool")
        xyz, _ = fk.compute(np.asarray(q, float)).as_position_rpy()
        shown = [float(word) for word in viewer._panel.pose_text.value.split()]
        np.testing.assert_allclose(shown[:3], xyz, atol=1e-4)
        manipulability = yarvel.JacobianCalculator(arm7, "tool").get_manipulability(viewer.q)
        assert float(viewer._panel.manipulability_text.value) == pytest.approx(
            manipulability, rel=1e-4
        )
        assert ("near a singularity" in viewer._panel.status.content) == singular


# --- the package and the command --------------------------------------------------


def test_import_yarvel_does_not_import_the_viewer_dependencies():
    code = "import sys, yarvel; print(sorted({'viser', 'trimesh'} & set(sys.modules)))"
    output = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    assert output.strip() == "[]"


@pytest.fixture
def without_viser(tmp_path):
    """An environment whose `import viser` fails, as where the extra is not installed."""
    (tmp_path / "viser").mkdir()
    (tmp_path / "viser" / "__init__.py").write_text("raise ImportError('no viser here')\n")
    return {**os.environ, "PYTHONPATH": str(tmp_path)}


def test_without_the_extra_the_command_and_the_function_name_it(without_viser):
    process = subprocess.run(
        [str(YARVEL), "view", "arm7"], capture_output=True, text=True, env=without_viser, timeout=60
    )
    assert process.returncode == 1, process.stderr
    assert process.stderr == f"yarvel: error: {viewer_module.MISSING_VIEWER}\n"
    code = "import yarvel\ntry:\n  yarvel.view('arm7')\nexcept ImportError as e:\n  print(e)"
    output = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=without_viser, check=True
    ).stdout
    assert output.strip() == viewer_module.MISSING_VIEWER


def start_command(*args):
    process = subprocess.Popen(
        [str(YARVEL), "view", *args, "--port", "0"],
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=default_sigint,
    )
    line = process.stdout.readline()
    return process, line


def test_the_command_prints_the_address_and_stops_on_ctrl_c():
    process, line = start_command("arm6", "--end", "tool0")
    try:
        assert line.startswith("viewing arm6 (base_link -> tool0) at http://127.0.0.1:"), line
        url = line.split(" at ")[1].split()[0]
        with _remote.PageClient(url) as page:
            # The address comes before the meshes are read; the handle is put on the
            # arm once everything is there.
            page.wait_for(_remote.moved("/target"))
    finally:
        process.send_signal(signal.SIGINT)
        try:
            out, err = process.communicate(timeout=30)
        finally:
            process.kill()  # a viewer that did not stop is not left serving
            process.wait()
    assert process.returncode in (0, 130), err
    assert "Traceback" not in err, err
    assert out.strip().endswith("viewer stopped")


@pytest.mark.parametrize("args, text", [
    (["arm7", "--q", "0"], "--q needs --end"),
    (["arm7", "--end", "tool", "--q", "0"], "--q has 1 value; the chain base_link -> tool has 7"),
    (["arm7", "--end", "nowhere"], "unknown end link 'nowhere'"),
])  # fmt: skip
def test_the_command_refuses_bad_arguments_before_serving(cli, args, text):
    result = cli.run("view", *args, check_code=None)
    assert result.returncode in (1, 2) and text in result.stderr, result.stderr


def test_default_end_link_is_the_end_of_the_longest_chain(fixture_file):
    robot = yarvel.load_robot(fixture_file)
    # The fingers' joints move beside each other (a gripper): the arm ends at the tip.
    assert viewer_module.default_end_link(robot) == "tip"
    assert viewer_module.default_end_link(yarvel.load_robot("arm7")) == "tool"


def test_the_command_warns_when_listening_beyond_this_machine(monkeypatch, cli):
    started = []
    monkeypatch.setattr(viewer_module, "Viewer", lambda *a, **k: started.append(k) or Stub())
    monkeypatch.setattr(time, "sleep", raise_interrupt)
    result = cli.run("view", "arm6", "--host", "0.0.0.0")
    assert "yarvel: warning: listening on 0.0.0.0" in result.stderr
    assert started[0]["host"] == "0.0.0.0"


class Stub:
    def close(self):
        pass


def raise_interrupt(_):
    raise KeyboardInterrupt


# --- what a page may do -------------------------------------------------------------

ALLOWED = ["http://myhost:8000"]


@pytest.mark.parametrize("host, origin, allowed", [
    ("127.0.0.1", None, True),  # a program, not a page of a browser
    ("127.0.0.1", "http://127.0.0.1:{port}", True),
    ("127.0.0.1", "http://localhost:{port}", True),
    ("127.0.0.1", "http://[::1]:{port}", True),
    ("127.0.0.1", "HTTP://LocalHost:{port}/", True),
    ("localhost", "http://127.0.0.1:{port}", True),
    ("127.0.0.1", "http://myhost:8000", True),  # allowed by the user
    ("127.0.0.1", "http://myhost:8001", False),
    ("127.0.0.1", "http://127.0.0.1:{other}", False),  # another local server's page
    ("127.0.0.1", "https://127.0.0.1:{port}", False),
    ("127.0.0.1", "http://evil.example", False),
    ("127.0.0.1", "http://evil.example:{port}", False),  # a name rebound to this machine
    ("127.0.0.1", "null", False),  # a local file
    ("127.0.0.1", "http://127.0.0.1:{port}/page", False),  # no origin
    ("0.0.0.0", "http://192.168.1.20:{port}", True),  # this machine by an address
    ("0.0.0.0", "http://localhost:{port}", True),
    ("0.0.0.0", "http://evil.example:{port}", False),
    ("192.168.1.20", "http://192.168.1.20:{port}", True),
    ("192.168.1.20", "http://localhost:{port}", False),
])  # fmt: skip
def test_the_origin_policy_accepts_the_viewers_own_pages_and_allowed_ones(host, origin, allowed):
    from yarvel.viewer import _origins

    policy = _origins.OriginPolicy(host, 8080, ALLOWED)
    if origin is not None:
        origin = origin.format(port=8080, other=8081)
    assert policy.allows(origin) == allowed


@pytest.mark.parametrize("origin", ["myhost:8000", "ftp://myhost", "null", "http://"])
def test_an_allowed_origin_that_is_none_is_refused_before_serving(cli, arm7, origin):
    with pytest.raises(ValueError, match="not an origin"):
        viewer_module.Viewer(arm7, "tool", port=0, allow_origins=[origin])
    result = cli.run("view", "arm7", "--allow-origin", origin, check_code=2)
    assert "--allow-origin: not an origin" in result.stderr


def test_a_page_of_another_origin_is_refused_and_its_messages_ignored(fixture_viewer, caplog):
    import websockets

    url = fixture_viewer.url
    with caplog.at_level(logging.WARNING, logger="yarvel"):
        with _remote.PageClient(url, origin="http://evil.example") as page:
            with contextlib.suppress(websockets.exceptions.ConnectionClosed):
                page.drag("/target", [0.1, 0.2, 0.4], [1.0, 0.0, 0.0, 0.0])
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                page.receive(timeout=10)  # not one message: the scene never leaves
    assert closed.value.rcvd is not None and closed.value.rcvd.code == 1008
    assert any(
        "refused a connection from a page of 'http://evil.example'" in r.getMessage()
        for r in caplog.records
    )
    # The viewer's own page, by either name of this machine, gets the scene.
    for origin in (url, url.replace("127.0.0.1", "localhost"), None):
        with _remote.PageClient(url, origin=origin) as page:
            page.wait_for_scene()
    np.testing.assert_allclose(fixture_viewer.q, [0.0, 0.0])  # the foreign drag was dropped
    with _remote.PageClient(
        url.replace("127.0.0.1", "localhost"), origin="http://localhost:1"
    ) as page:
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            page.receive(timeout=10)


def test_the_command_admits_the_allowed_origins(monkeypatch, cli):
    started = []
    monkeypatch.setattr(viewer_module, "Viewer", lambda *a, **k: started.append(k) or Stub())
    monkeypatch.setattr(time, "sleep", raise_interrupt)
    cli.run("view", "arm6", "--allow-origin", "http://a:1", "--allow-origin", "http://b:2")
    assert started[0]["allow_origins"] == ["http://a:1", "http://b:2"]


def markdown_shown(content):
    """What the panel shows of markdown written by markdown_text: the text itself."""
    return html.unescape(re.sub(r"\\(.)", r"\1", content))


@pytest.mark.parametrize("text", [
    "<style>body{visibility:hidden}</style>",
    "<img/src=x/onerror=alert(1)>",
    "![secret](/etc/passwd).",
    "**bold**[link](http://evil.example)`code`",
    "&lt;script&gt;",
    "line\nbreak",
])  # fmt: skip
def test_text_from_a_page_or_a_file_reaches_the_panel_as_text(fixture_viewer, text):
    escaped = viewer_module.markdown_text(text)
    assert not set(escaped) & set("<>\n"), escaped
    assert markdown_shown(escaped) == " ".join(text.split())
    if "\n" not in text:  # the q text splits at white space
        fixture_viewer._panel.q_text.value = text
        content = fixture_viewer._panel.status.content
        assert content.startswith("**q not set:** "), content
        shown = content[len("**q not set:** ") :]
        assert not set(shown) & set("<>"), shown
        assert text in markdown_shown(shown)


NAN, INF = float("nan"), float("inf")


def wait_until(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "the viewer did not settle"
        time.sleep(0.01)


def test_the_follower_solves_the_newest_target_and_releases_every_request():
    # A drag sends poses faster than they are solved: those that wait are replaced by the
    # newest, every request's event is set (show_target waits on it), a failing solve
    # does not end the worker, and closing releases a request still waiting.
    from yarvel.viewer._follow import Follower

    gate, solved = threading.Event(), []

    def solve(target):
        solved.append(target)
        assert gate.wait(10)
        if target == "a":
            raise RuntimeError("the server closed while sending")

    follower = Follower(solve)
    follower.start()
    requests = [follower.request("a")]
    wait_until(lambda: solved == ["a"])
    requests += [follower.request(target) for target in ("b", "c", "d")]
    gate.set()
    assert all(done.wait(10) for done in requests)
    assert solved == ["a", "d"]
    gate.clear()
    follower.request("e")
    wait_until(lambda: solved[-1] == "e")
    waiting = follower.request("f")
    threading.Timer(0.2, gate.set).start()
    assert follower.close() and not follower.close()
    assert waiting.is_set() and follower.request("g").is_set()
    assert solved == ["a", "d", "e"]


@pytest.mark.parametrize("value, shown", [(NAN, 0.0), (INF, 0.0), (-INF, 0.0), (100.0, 1.5),
                                          (-100.0, -1.5), (0.7, 0.7)])  # fmt: skip
def test_a_slider_value_from_the_page_is_clamped_or_refused(fixture_viewer, value, shown):
    slider = fixture_viewer.sliders["j1"]
    with _remote.PageClient(fixture_viewer.url) as page:
        page.wait_for_scene()
        received = slider.update_timestamp
        page.update_gui(slider._impl.uuid, value=value)
        wait_until(lambda: slider.update_timestamp != received)  # viser took it
        wait_until(lambda: slider.value == shown and fixture_viewer.q[0] == shown)
    fk = yarvel.ForwardKinematics(fixture_viewer.robot, "tip")
    assert fixture_viewer.show_target(fk.compute(np.array([0.3, 0.2]))).converged


@pytest.mark.parametrize("position, wxyz", [
    ([0.1, 0.2], [1, 0, 0, 0]),
    ([0.1, 0.2, 0.3, 0.4], [1, 0, 0, 0]),
    ([NAN, 0, 0.4], [1, 0, 0, 0]),
    ([0.1, 0, 0.4], [0, 0, 0, 0]),
    ([0.1, 0, 0.4], [1, 0, 0]),
    ([0.1, 0, 0.4], [INF, 0, 0, 0]),
])  # fmt: skip
def test_a_handle_pose_from_the_page_that_is_no_pose_is_ignored(fixture_viewer, position, wxyz):
    with _remote.PageClient(fixture_viewer.url) as page:
        page.wait_for_scene()
        handle = fixture_viewer.server.scene.get_handle_by_name("/target")
        received = handle._impl_aux.last_updated
        page.drag("/target", position, wxyz)
        wait_until(lambda: handle._impl_aux.last_updated != received)  # viser took it
        wait_until(
            lambda: (
                np.shape(handle.position) == (3,)  # back on the end link
                and np.allclose(handle.position, [0.3, 0.0, 0.5])
            )
        )
    np.testing.assert_allclose(fixture_viewer.q, [0.0, 0.0])
    assert_pose(node_pose_of_handle(fixture_viewer), node_pose(fixture_viewer, "tip"))
    fk = yarvel.ForwardKinematics(fixture_viewer.robot, "tip")
    target = fk.compute(np.array([0.3, 0.2]))
    assert fixture_viewer.show_target(target).converged
    fixture_viewer.set_q([0.1, 0.1])
    np.testing.assert_allclose(fixture_viewer.q, [0.1, 0.1])


def test_the_manipulability_of_a_singular_pose_reads_0(fixture_viewer, monkeypatch):
    monkeypatch.setattr(
        fixture_viewer,
        "_jacobian",
        SimpleNamespace(get_manipulability=lambda q: -0.0, is_singular=lambda q, threshold: True),
    )
    fixture_viewer.set_q([0.1, 0.2])
    assert fixture_viewer._panel.manipulability_text.value == "0"


def test_ctrl_c_while_the_viewer_starts_closes_it(cli, monkeypatch):
    monkeypatch.setattr(viewer_module.Viewer, "_build_gui", raise_interrupt)
    result = cli.run("view", "arm6", "--port", "0", check_code=130)
    assert result.stdout.startswith("viewing arm6") and result.stdout.endswith("viewer stopped\n")
    url = result.stdout.split(" at ")[1].split()[0]
    host, port = url.removeprefix("http://").rsplit(":", 1)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, int(port)), timeout=5).close()


@pytest.mark.parametrize("uri", ["file://meshes/part.stl", "file://./meshes/part.stl"])
def test_a_relative_file_uri_is_read_from_the_urdf_folder_never_the_working_directory(
    fixture_file, tmp_path_factory, monkeypatch, caplog, uri
):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    (elsewhere / "meshes").mkdir()
    (elsewhere / "meshes" / "part.stl").write_text("not a mesh")  # read from here, it would fail
    monkeypatch.chdir(elsewhere)
    loader = viewer_module._shapes.MeshLoader(None, str(fixture_file))
    with caplog.at_level(logging.WARNING, logger="yarvel"):
        assert loader.glb(uri, (1.0, 1.0, 1.0), None) is not None
        # Without the robot's file there is no folder it could belong to.
        assert viewer_module._shapes.MeshLoader(None, None).glb(uri, (1.0, 1.0, 1.0), None) is None
    assert [record.getMessage() for record in caplog.records] == [
        f"Cannot resolve '{uri}': a relative file:// path needs the URDF file's path "
        "(file:///PATH names an absolute one); not drawn (a link without its visual mesh is "
        "drawn as a stick figure)"
    ]
