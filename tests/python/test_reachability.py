"""Reachability maps (yarvel.reachability) and `yarvel reach`."""

import builtins
import sys

import numpy as np
import pytest

import yarvel
from conftest import check_error_case, error_cases, make_joint, png_size, robot_path
from yarvel import reachability

INNER, OUTER = 0.25, 0.95  # radii of the planar arm's annulus: 0.6 - 0.35 and 0.6 + 0.35


def planar_arm():
    """Two continuous joints about z, links 0.6 and 0.35 m: the tip reaches exactly
    the annulus INNER <= r <= OUTER of the x-y plane, and no other point."""
    robot = yarvel.Robot("annulus")
    for name in ("base", "upper", "fore", "tip"):
        robot.add_link(yarvel.Link(name))
    for joint in (
        make_joint("shoulder", yarvel.Continuous, "base", "upper"),
        make_joint("elbow", yarvel.Continuous, "upper", "fore", (0.6, 0, 0)),
        make_joint("tip_joint", yarvel.Fixed, "fore", "tip", (0.35, 0, 0)),
    ):
        joint.set_axis(np.array([0.0, 0.0, 1.0]))
        robot.add_joint(joint)
    robot.set_root_link("base")
    return robot


@pytest.fixture(scope="module")
def annulus_map():
    return reachability.reachability_map(planar_arm(), "tip", resolution=0.05, position_only=True)


def voxel_centres(reach_map):
    return reach_map.origin + reach_map.resolution * np.moveaxis(np.indices(reach_map.shape), 0, -1)


def test_a_planar_arm_reaches_its_annulus_and_nothing_else(annulus_map):
    centres = voxel_centres(annulus_map)
    radius = np.linalg.norm(centres[..., :2], axis=-1)
    in_plane = np.isclose(centres[..., 2], 0.0)
    margin = 1e-6  # voxel centres this close to a circle may go either way
    inside = in_plane & (radius > INNER + margin) & (radius < OUTER - margin)
    outside = ~in_plane | (radius < INNER - margin) | (radius > OUTER + margin)
    assert annulus_map.complete
    base_voxel = annulus_map.voxel_of(np.zeros(3))[0]
    np.testing.assert_allclose(annulus_map.centre(base_voxel), 0.0, atol=1e-12)
    assert np.all(annulus_map.index[inside] == 1.0)
    assert np.all(annulus_map.index[outside] == 0.0)
    assert inside.sum() > 1000  # the test means something: most of the annulus is there


@pytest.mark.parametrize("point, expected", [
    ([0.6, 0.0, 0.0], 1.0),        # in the annulus
    ([0.0, -0.5, 0.01], 1.0),      # in the voxel of a point of it
    ([0.1, 0.0, 0.0], 0.0),        # in the hole
    ([0.6, 0.0, 0.2], 0.0),        # above the plane, inside the grid
    ([5.0, 0.0, 0.0], 0.0),        # far outside the grid
    ([np.nan, 0.0, 0.0], np.nan),  # no point at all
])  # fmt: skip
def test_query_gives_the_index_of_the_voxel_holding_a_point(annulus_map, point, expected):
    np.testing.assert_equal(annulus_map.query(point), expected)
    np.testing.assert_equal(annulus_map.query([point, [0.6, 0, 0]]), [expected, 1.0])


def test_the_reach_ball_holds_every_configuration_of_arm7(arm7):
    chain = yarvel.KinematicChain(arm7, "tool", "")
    centre, radius = reachability.reach_ball(arm7, chain)
    np.testing.assert_allclose(centre, [0, 0, 0.333])  # joint1's height: fixed, not reach
    fk = yarvel.ForwardKinematics(arm7, "tool")
    limits = chain.get_joint_limits()
    rng = np.random.default_rng(7)
    farthest = max(
        np.linalg.norm(fk.compute(q).translation() - centre)
        for q in rng.uniform(limits[:, 0], limits[:, 1], (2000, 7))
    )
    assert 0.8 * radius < farthest <= radius


def test_prismatic_travel_and_mimic_widen_the_reach_ball():
    robot = yarvel.Robot("slider")
    for name in ("base", "a", "b", "c"):
        robot.add_link(yarvel.Link(name))
    slide = make_joint("slide", yarvel.Prismatic, "base", "a", (0, 0, 0.1), limits=(-0.2, 0.5))
    follow = make_joint("follow", yarvel.Prismatic, "a", "b", (0.3, 0, 0), limits=(-1, 1))
    mimic = yarvel.JointMimic()
    mimic.joint, mimic.multiplier, mimic.offset = "slide", 2.0, 0.1
    follow.set_mimic(mimic)
    turn = make_joint("turn", yarvel.Revolute, "b", "c", (0, 0.4, 0), limits=(-1, 1))
    for joint in (slide, follow, turn):
        robot.add_joint(joint)
    robot.set_root_link("base")
    centre, radius = reachability.reach_ball(robot, yarvel.KinematicChain(robot, "c", ""))
    np.testing.assert_allclose(centre, [0, 0, 0.1])
    assert radius == pytest.approx(0.5 + 0.3 + (2 * 0.5 + 0.1) + 0.4)


def test_super_fibonacci_orientations_are_unit_spread_and_fixed():
    quaternions = reachability.super_fibonacci_quaternions(200)
    np.testing.assert_allclose(np.linalg.norm(quaternions, axis=1), 1.0)
    np.testing.assert_array_equal(quaternions, reachability.super_fibonacci_quaternions(200))
    rotations = reachability.rotation_matrices(quaternions)
    np.testing.assert_allclose(
        rotations @ rotations.transpose(0, 2, 1),
        np.broadcast_to(np.eye(3), (200, 3, 3)),
        atol=1e-12,
    )
    # Evenly spread: every random rotation is near one of them (angle of the nearest
    # under 0.6 rad; 200 rotations at random leave holes of over 0.8 rad).
    samples = reachability.super_fibonacci_quaternions(5000)[::7]
    nearest = np.max(np.abs(samples @ quaternions.T), axis=1)
    assert np.max(2 * np.arccos(np.clip(nearest, -1, 1))) < 0.6


ARM7_SETTINGS = {"resolution": 0.3, "orientations": 6, "max_attempts": 3, "bits": True}


@pytest.fixture(scope="module")
def arm7_map():
    robot = yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))
    return reachability.reachability_map(robot, "tool", **ARM7_SETTINGS)


@pytest.mark.parametrize("variation", [{"threads": 1}, {"chunk_targets": 7}])
def test_the_map_depends_on_its_settings_only(arm7, arm7_map, variation):
    again = reachability.reachability_map(arm7, "tool", **variation, **ARM7_SETTINGS)
    np.testing.assert_array_equal(again.index, arm7_map.index)
    np.testing.assert_array_equal(again.bits, arm7_map.bits)
    assert 0 < np.mean(arm7_map.index > 0) < 1
    np.testing.assert_array_equal(arm7_map.index, arm7_map.bits.mean(axis=-1))


def test_saved_maps_load_back_and_are_the_same_bytes(arm7_map, tmp_path):
    arm7_map.save(tmp_path / "a.npz")
    loaded = reachability.ReachabilityMap.load(tmp_path / "a.npz")
    for name in ("origin", "index", "done", "orientations", "bits"):
        np.testing.assert_array_equal(getattr(loaded, name), getattr(arm7_map, name))
    assert (loaded.resolution, loaded.metadata) == (arm7_map.resolution, arm7_map.metadata)
    assert loaded.metadata["settings"]["orientations"] == 6
    loaded.save(tmp_path / "b.npz")
    assert (tmp_path / "a.npz").read_bytes() == (tmp_path / "b.npz").read_bytes()
    with np.load(tmp_path / "a.npz", allow_pickle=False) as data:  # plain NumPy reads it
        assert tuple(data["shape"]) == arm7_map.shape


def interrupt_after(chunks):
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) > chunks:
            raise KeyboardInterrupt

    return progress


# Chunks of the resumed run: as before, or of 7 voxels that straddle the first run's
# chunks of 10, so that some are only partly solved and must be solved again.
@pytest.mark.parametrize("resumed_chunk_targets", [None, 42])
def test_an_interrupted_map_resumes_to_the_same_file(
    arm7, arm7_map, tmp_path, monkeypatch, resumed_chunk_targets
):
    monkeypatch.setattr(reachability, "CHUNK_TARGETS", 60)
    path = tmp_path / "map.npz"
    with pytest.raises(KeyboardInterrupt):
        reachability.reachability_map(
            arm7, "tool", checkpoint=path, progress=interrupt_after(3), **ARM7_SETTINGS
        )
    partial = reachability.ReachabilityMap.load(path)
    assert 0 < partial.done.sum() < partial.done.size and not partial.complete
    assert np.all(np.isnan(partial.index[~partial.done]))
    assert np.isnan(partial.query(voxel_centres(partial)[~partial.done][0]))
    resumed = reachability.reachability_map(
        arm7,
        "tool",
        checkpoint=path,
        resume=True,
        chunk_targets=resumed_chunk_targets,
        **ARM7_SETTINGS,
    )
    assert resumed.complete
    arm7_map.save(tmp_path / "whole.npz")
    assert path.read_bytes() == (tmp_path / "whole.npz").read_bytes()


@pytest.mark.parametrize("change, message", [
    ({"orientations": 5}, "made with orientations = 6, not 5"),
    ({"max_attempts": 4}, "made with max_attempts = 3, not 4"),
    ({"end": "flange"}, "a map of another end"),
    ({"robot": "planar"}, "a map of another robot"),
])  # fmt: skip
def test_resuming_with_other_settings_is_refused(arm7, arm7_map, tmp_path, change, message):
    arm7_map.save(tmp_path / "map.npz")
    settings = {**ARM7_SETTINGS, "end": "tool", "robot": arm7}
    settings.update(change)
    if settings["robot"] == "planar":  # two joints: positions alone
        settings["robot"], settings["end"], settings["position_only"] = planar_arm(), "tip", True
    with pytest.raises(ValueError, match=message):
        reachability.reachability_map(
            settings.pop("robot"),
            settings.pop("end"),
            resume=True,
            checkpoint=tmp_path / "map.npz",
            **settings,
        )


def tamper(map_path, **arrays):
    with np.load(map_path, allow_pickle=False) as data:
        contents = {name: data[name] for name in data.files}
    contents.update(arrays)
    np.savez(map_path, **contents)


@pytest.mark.parametrize("change, message", [
    (lambda data: {"index": data["index"][:-1]}, "its grid is"),
    (lambda data: {"done": np.ones((2, 2, 2), bool)}, "its grid is"),
    (lambda data: {"index": np.where(data["done"], 7.0, data["index"])}, "index outside 0..1"),
    (lambda data: {"origin": data["origin"] + 0.1}, "origin or resolution"),
    (lambda data: {"orientations": data["orientations"][::-1]}, "orientations are not"),
    (lambda data: {"bits": data["bits"][..., :0]}, "bits have shape"),
    (lambda data: {"done": np.zeros_like(data["done"])}, "beyond the reach is not 0 and done"),
])  # fmt: skip
def test_a_tampered_resume_file_is_named_as_stale(arm7, arm7_map, tmp_path, change, message):
    path = tmp_path / "map.npz"
    arm7_map.save(path)
    with np.load(path, allow_pickle=False) as data:
        tamper(path, **change(data))
    with pytest.raises(ValueError, match=f"{path}: .*{message}.*stale or damaged"):
        reachability.reachability_map(arm7, "tool", checkpoint=path, resume=True, **ARM7_SETTINGS)


@pytest.mark.parametrize("settings, message", [
    ({"resolution": 0.0}, "resolution must be a positive length"),
    ({"resolution": float("nan")}, "resolution must be a positive length"),
    ({"orientations": 0}, "orientations must be at least 1"),
    ({"max_attempts": 0}, "max_attempts must be at least 1"),
    ({"random_seed": -1}, "random_seed must not be negative"),
    ({"chunk_targets": 0}, "chunk_targets must be at least 1"),
    ({"collision_free": True}, "collision"),
])  # fmt: skip
def test_invalid_settings_are_refused(settings, message):
    if "collision_free" in settings and hasattr(yarvel, "CollisionChecker"):
        pytest.skip("this build has a collision checker")
    with pytest.raises(ValueError, match=message):
        reachability.reachability_map(planar_arm(), "tip", **settings)


def test_collision_free_on_ray_is_refused_before_any_work(monkeypatch):
    monkeypatch.setattr(reachability, "map_solver", lambda *args: pytest.fail("work was done"))
    with pytest.raises(ValueError, match="collision_free cannot run on Ray"):
        reachability.reachability_map(
            planar_arm(), "tip", position_only=True, collision_free=True, ray_address="auto"
        )


def test_a_chain_without_a_bound_on_its_reach_is_refused():
    robot = yarvel.Robot("rail")
    for name in ("base", "carriage"):
        robot.add_link(yarvel.Link(name))
    robot.add_joint(make_joint("rail", yarvel.Prismatic, "base", "carriage"))
    robot.set_root_link("base")
    with pytest.raises(ValueError, match="'rail' slides without limits"):
        reachability.reachability_map(robot, "carriage", position_only=True)


# --- yarvel reach ------------------------------------------------------------------


def test_reach_writes_the_map_its_picture_and_a_summary(cli, tmp_path):
    out, picture = tmp_path / "map.npz", tmp_path / "map.png"
    # fmt: off
    summary = cli.run_json("reach", "planar2", "--end", "tip", "--position-only",
                           "--resolution", "0.2", "-o", out, "--plot", picture)
    # fmt: on
    reach_map = reachability.ReachabilityMap.load(out)
    assert reach_map.complete and reach_map.metadata["robot"] == "planar2"
    assert summary["voxels_reached"] == int(np.sum(reach_map.index > 0)) > 50
    assert summary["orientations"] == 0 and summary["shape"] == list(reach_map.shape)
    assert png_size(picture)[0] > 500


def test_reach_resumes_a_partial_map(cli, tmp_path, monkeypatch):
    out = tmp_path / "map.npz"
    # fmt: off
    args = ["reach", "arm7", "--end", "tool", "--resolution", "0.3", "--orientations", "6",
            "--max-attempts", "3", "-o", out]
    # fmt: on
    monkeypatch.setattr(reachability, "CHUNK_TARGETS", 60)
    real_run_job = reachability.run_job

    def interrupted(job, reach_map, checkpoint, progress, *rest):
        real_run_job(job, reach_map, checkpoint, interrupt_after(2), *rest)

    monkeypatch.setattr(reachability, "run_job", interrupted)
    process = cli.run(*args, check_code=130)
    assert "--resume continues it" in process.stderr
    assert not reachability.ReachabilityMap.load(out).complete
    monkeypatch.setattr(reachability, "run_job", real_run_job)
    cli.run(*args, "--resume")
    whole = cli.run_json(*args[:-1], tmp_path / "whole.npz")
    assert whole["voxels_reached"] > 0
    assert out.read_bytes() == (tmp_path / "whole.npz").read_bytes()


# fmt: off
ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["reach", "arm7", "--end", "nowhere"], 1, "unknown end link 'nowhere'"),
    (["reach", "arm7", "--end", "tool", "--resolution", "-1"], 1, "resolution must be a positive length"),
    (["reach", "arm7", "--end", "tool", "--resume"], 2, "--resume needs --out"),
    (["reach", "arm7", "--end", "tool", "-o", "{tmp}/map.csv"], 2, "a map is written as .npz"),
    (["reach", "arm7", "--end", "tool", "-o", "{tmp}/no/map.npz"], 1, "no such folder"),
    (["reach", "arm7", "--end", "tool", "--threads", "-2"], 1, "--threads must not be negative"),
    (["reach", "arm7", "--end", "tool", "--chunk-targets", "0"], 1, "--chunk-targets must be at least 1"),
    (["reach", "arm7", "--end", "tool", "--ray", "--threads", "2"], 2, "--threads is for the local run"),
    (["reach", "arm7", "--end", "tool", "--orientations", "4", "-o", "{tmp}/planar.npz", "--resume"], 1, "a map of another robot"),
    (["reach", "arm7", "--end", "tool", "-o", "{tmp}/not_a_map.npz", "--resume"], 1, "not a reachability map"),
    (["ik", "arm7", "--end", "tool", "--pose", "0", "0", "0.5", "0", "0", "0", "--ray"], 2, "--ray solves the batch of --targets"),
    (["bench", "arm7", "--end", "tool", "--path", "--ray"], 2, "--ray runs the IK benchmark of targets"),
    (["bench", "arm7", "--end", "tool", "--batch", "--ray"], 2, "--ray runs the IK benchmark of targets"),
    # A full pose needs 6 joints: the map of a shorter chain's orientations would be all zero.
    (["reach", "planar2", "--end", "tip"], 1, "the chain base -> tip has 2 joints, fewer than the 6 a full pose needs"),
    # The collision checker does not travel to Ray workers: refused before any work.
    (["ik", "arm7", "--end", "tool", "--targets", "{tmp}/none.csv", "--collision-free", "--ray"], 2, "--collision-free cannot run on Ray"),
    *([(["reach", "arm7", "--end", "tool", "--collision-free", "--ray"], 2, "--collision-free cannot run on Ray")]
      if hasattr(yarvel, "CollisionChecker") else []),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_reach_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    reachability.reachability_map(
        planar_arm(), "tip", resolution=0.3, position_only=True, checkpoint=tmp_path / "planar.npz"
    )
    np.savez(tmp_path / "not_a_map.npz", metadata=np.array("{}"))
    check_error_case(cli, tmp_path, args, code, text)


@pytest.mark.parametrize("command", [
    ["reach", "planar2", "--end", "tip", "--position-only", "--ray"],
    ["ik", "arm7", "--end", "tool", "--targets", "{tmp}/poses.npy", "--ray", "auto"],
    ["bench", "arm7", "--end", "tool", "-n", "5", "--ray"],
])  # fmt: skip
def test_ray_options_without_ray_say_how_to_install_it(cli, tmp_path, monkeypatch, command):
    np.save(tmp_path / "poses.npy", np.eye(4)[np.newaxis])
    real_import = builtins.__import__

    def without_ray(name, *args, **kwargs):
        if name == "ray":
            raise ImportError("No module named 'ray'")
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(sys.modules, "ray", raising=False)
    monkeypatch.setattr(builtins, "__import__", without_ray)
    check_error_case(cli, tmp_path, command, 1, "pip install 'yarvel[ray]'")


def test_every_plotted_slice_shows_reached_voxels(arm7_map, tmp_path, monkeypatch):
    """The grid's top and bottom layers only graze the reach ball: slices there were empty."""
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    from matplotlib.axes import Axes

    drawn = []
    original = Axes.imshow
    monkeypatch.setattr(
        Axes,
        "imshow",
        lambda axis, data, **options: (
            drawn.append(np.asarray(data)),
            original(axis, data, **options),
        )[1],
    )
    arm7_map.plot(tmp_path / "map.png")
    assert len(drawn) >= 4  # several x-y slices and the x-z one
    assert all(np.nanmax(slice_) > 0 for slice_ in drawn)


def test_reach_out_through_a_symbolic_link_replaces_its_target(cli, tmp_path):
    """As every output: the link stays a link, the file it points to keeps its mode."""
    real = tmp_path / "real.npz"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "map.npz"
    link.symlink_to(real)
    cli.run(
        "reach", "planar2", "--end", "tip", "--position-only", "--resolution", "0.3", "-o", link
    )
    assert link.is_symlink() and (real.stat().st_mode & 0o777) == 0o640
    assert reachability.ReachabilityMap.load(real).complete
