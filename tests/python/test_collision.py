"""CollisionChecker from Python on the fixture arm of primitive shapes
(data/collision_arm.urdf; the hand-worked distances are in the C++ test):
NumPy in and out, obstacles, the chain query, threads, SRDF files and the
errors a user meets."""

import math
import pathlib
import threading

import numpy as np
import pytest

import yarvel

pytestmark = pytest.mark.skipif(not hasattr(yarvel, "CollisionChecker"),
                                reason="built without the collision component")  # fmt: skip

ARM = pathlib.Path(__file__).parent / "data" / "collision_arm.urdf"
HAND_ON_ARM = [("upper", "hand", "Always")]


@pytest.fixture
def checker():
    robot = yarvel.load_robot(ARM)
    return yarvel.CollisionChecker(robot, disabled=[yarvel.DisabledCollision(*p) for p in HAND_ON_ARM])


def box(size):
    geometry = yarvel.Geometry()
    geometry.type = yarvel.GeometryType.Box
    geometry.box_size = np.array(size, dtype=float)
    return geometry


@pytest.mark.parametrize("elbow, colliding", [(2.5, False), (2.99, False), (2.993, True), (math.pi, True)])
def test_verdict_and_distance_around_the_folding_angle(checker, elbow, colliding):
    q = np.array([0.0, elbow, 0.0])
    assert checker.is_colliding(q) is colliding
    fore = next(p for p in checker.distances(q) if p.link_b == "fore")
    assert fore.distance == pytest.approx(2 * abs(math.cos(elbow / 2)) - 0.15, abs=1e-6)


def test_nearest_pair_with_points_as_numpy_arrays(checker):
    nearest = checker.minimum_distance(np.array([math.pi / 2, 0.0, 0.0]))
    assert (nearest.link_a, nearest.link_b, nearest.b_is_obstacle) == ("base", "hand", False)
    assert nearest.distance == pytest.approx(0.75, abs=1e-6)
    assert isinstance(nearest.point_a, np.ndarray) and nearest.point_a.shape == (3,)
    np.testing.assert_allclose(nearest.point_a, [0, 0.05, 0.2], atol=1e-6)
    np.testing.assert_allclose(nearest.point_b, [0, 0.8, 0.2], atol=1e-6)
    assert repr(nearest) == "Proximity('base', 'hand', distance=0.75)"


def test_obstacles_are_added_moved_and_removed(checker):
    checker.add_obstacle("table", box([0.2, 0.2, 0.2]), yarvel.Transform.from_position_rpy(np.array([0, 1, 0.2]), np.zeros(3)))
    swept = np.array([math.pi / 2, 0.0, 0.0])
    assert checker.is_colliding(swept)
    assert checker.obstacles == ["table"]
    assert "obstacles=['table']" in repr(checker)
    moved = np.eye(4)
    moved[:3, 3] = [0, -1, 0.2]
    checker.move_obstacle("table", moved)
    assert not checker.is_colliding(swept)
    near = checker.proximities(-swept, 0.1)
    assert [(p.link_a, p.link_b, p.b_is_obstacle) for p in near][0][1:] == ("table", True)
    checker.remove_obstacle("table")
    assert not checker.is_colliding(-swept)


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.is_colliding(np.zeros(2)), ValueError, "joint vector has 2 entries; the robot has 3 joints"),
    (lambda c: c.remove_obstacle("nothing"), ValueError, "there is no obstacle named 'nothing'"),
    (lambda c: c.add_obstacle("flat", box([1, 0, 1])), ValueError, "box size must be a positive number"),
    (lambda c: c.move_obstacle("nothing", np.eye(3)), TypeError, "incompatible function arguments"),
    (lambda c: c.for_chain("upper", "nowhere"), ValueError, "nowhere"),
])  # fmt: skip
def test_errors_are_python_exceptions_with_clear_messages(checker, call, error, text):
    with pytest.raises(error, match=text):
        call(checker)


def test_chain_query_for_the_ik(checker):
    query = checker.for_chain("upper", "hand", np.array([math.pi / 2, 0, 0]))
    assert not query.is_colliding(np.zeros(2))
    assert query.is_colliding(np.array([math.pi, 0.0]))
    near = query.clone().proximities(np.zeros(2), 0.77)
    np.testing.assert_allclose(near[0].point_a, [0.05, 0, 0], atol=1e-6)


@pytest.mark.threads
def test_one_checker_shared_by_threads_and_copies_agree(checker):
    samples = np.random.default_rng(3).uniform(-math.pi, math.pi, (300, 3))
    expected = [checker.minimum_distance(q).distance for q in samples]
    results = {}

    def work(index, own):
        results[index] = [own.minimum_distance(q).distance for q in samples]

    threads = [threading.Thread(target=work, args=(i, checker if i % 2 else checker.copy()))
               for i in range(4)]  # fmt: skip
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(results[i] == expected for i in range(4))


def test_matrix_sampling_and_srdf_round_trip(tmp_path):
    robot = yarvel.load_robot(ARM)
    pairs = yarvel.compute_disabled_collisions(robot, 1000, seed=5)
    found = {(p.link1, p.link2): p.reason for p in pairs}
    assert found[("upper", "hand")] == "Always"
    assert found[("base", "hand")] == "Never"
    assert found[("base", "upper")] == "Adjacent"
    assert ("base", "fore") not in found
    path = tmp_path / "arm.srdf"
    yarvel.write_srdf(path, "collision_arm", pairs)
    assert yarvel.read_srdf(path) == pairs
    checker = yarvel.CollisionChecker(robot, srdf=path)
    assert checker.checked_pairs == [("base", "fore")]


def test_robots_that_cannot_be_checked(tmp_path):
    bare = yarvel.Robot.from_urdf_string("<robot name='bare'><link name='a'/></robot>")
    with pytest.raises(ValueError, match="robot 'bare' has no collision geometry"):
        yarvel.CollisionChecker(bare)
    missing = yarvel.Robot.from_urdf_string(
        "<robot name='m'><link name='a'><collision><geometry><mesh filename='package://nopkg/a.stl'/>"
        "</geometry></collision></link></robot>")  # fmt: skip
    with pytest.raises(RuntimeError, match="link 'a': cannot find mesh: .*nopkg"):
        yarvel.CollisionChecker(missing, package_dirs=[tmp_path])
    with pytest.raises(RuntimeError, match="cannot read SRDF file"):
        yarvel.CollisionChecker(yarvel.load_robot(ARM), srdf=tmp_path / "none.srdf")
