"""CollisionChecker from Python on the fixture arm of primitive shapes
(data/collision_arm.urdf; the hand-worked distances are in the C++ test):
NumPy in and out, obstacles, the chain query, threads, SRDF files and the
errors a user meets."""

import math
import pathlib
import re
import threading

import numpy as np
import pytest

import yarvel

pytestmark = pytest.mark.skipif(
    not hasattr(yarvel, "CollisionChecker"), reason="built without the collision component"
)

ARM = pathlib.Path(__file__).parent / "data" / "collision_arm.urdf"
HAND_ON_ARM = [("upper", "hand", "Always")]


@pytest.fixture
def checker():
    robot = yarvel.load_robot(ARM)
    return yarvel.CollisionChecker(
        robot, disabled=[yarvel.DisabledCollision(*p) for p in HAND_ON_ARM]
    )


def box(size):
    geometry = yarvel.Geometry()
    geometry.type = yarvel.GeometryType.Box
    geometry.box_size = np.array(size, dtype=float)
    return geometry


@pytest.mark.parametrize(
    "elbow, colliding", [(2.5, False), (2.99, False), (2.993, True), (math.pi, True)]
)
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
    checker.add_obstacle(
        "table",
        box([0.2, 0.2, 0.2]),
        yarvel.Transform.from_position_rpy(np.array([0, 1, 0.2]), np.zeros(3)),
    )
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
    (lambda c: c.is_colliding(np.zeros(3), margin=math.nan), ValueError, "margin must be finite"),
    (lambda c: c.is_colliding(np.zeros(3), margin=math.inf), ValueError, "margin must be finite"),
    (lambda c: c.for_chain("", "hand").is_colliding(np.zeros(3), math.nan), ValueError, "margin must be finite"),
    (lambda c: c.proximities(np.zeros(3), math.nan), ValueError, "'within' is NaN"),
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

    threads = [
        threading.Thread(target=work, args=(i, checker if i % 2 else checker.copy()))
        for i in range(4)
    ]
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


def test_negative_margin_allows_that_much_penetration(checker):
    folded = np.array([0.0, math.pi, 0.0])  # the forearm ball 0.15 m deep in the post
    assert checker.is_colliding(folded, margin=-0.1)
    assert not checker.is_colliding(folded, margin=-0.2)


def test_zero_samples_are_refused():
    with pytest.raises(ValueError, match="at least one sample, not 0"):
        yarvel.compute_disabled_collisions(yarvel.load_robot(ARM), 0)


def test_answers_follow_the_robot_as_it_was_when_the_checker_was_built():
    robot = yarvel.load_robot(ARM)
    checker = yarvel.CollisionChecker(
        robot, disabled=[yarvel.DisabledCollision(*p) for p in HAND_ON_ARM]
    )
    folded = np.array([0.0, math.pi, 0.0])
    before = checker.minimum_distance(folded).distance
    # Before the checker took a snapshot, this moved its answer from -0.15 to 3.8.
    robot.get_joint("elbow").set_origin(
        yarvel.Transform.from_position_rpy(np.array([4.0, 0, 0]), np.zeros(3))
    )
    assert before == pytest.approx(-0.15, abs=1e-4)
    assert checker.minimum_distance(folded).distance == before
    assert checker.copy().minimum_distance(folded).distance == before
    assert checker.for_chain("", "hand").is_colliding(folded, 0.0)
    # A new checker sees the edit: the folded forearm is now 2.8 m out.
    assert yarvel.CollisionChecker(robot).minimum_distance(folded).distance > 2.5


def test_rest_configuration_holds_the_joints_off_the_chain(checker):
    np.testing.assert_array_equal(checker.rest_configuration, np.zeros(3))
    upper = checker.for_chain("", "upper")  # the elbow and wrist off the chain, at rest
    assert not upper.is_colliding([0.0], 0.0)
    checker.rest_configuration = [0.0, math.pi, 0.0]  # folded: the forearm in the post
    np.testing.assert_array_equal(checker.rest_configuration, [0.0, math.pi, 0.0])
    assert checker.for_chain("", "upper").is_colliding([0.0], 0.0)
    assert not upper.is_colliding([0.0], 0.0)  # a query made before keeps its rest
    with pytest.raises(ValueError, match="rest configuration has 2 entries; the robot has 3"):
        checker.rest_configuration = [0.0, 0.0]


@pytest.mark.parametrize("text, message", [
    ("<robot name='arm'><link name='base'/></robot>", "not an SRDF file .*<link> or <joint>.*a URDF"),
    ("<group><disable_collisions link1='base' link2='cap'/></group>", "its root element is <group>"),
])  # fmt: skip
def test_files_that_are_no_srdf_are_refused(tmp_path, text, message):
    path = tmp_path / "not.srdf"
    path.write_text(text)
    with pytest.raises(RuntimeError, match=message):
        yarvel.CollisionChecker(yarvel.load_robot(ARM), srdf=path)


def test_srdf_errors_and_warnings_name_the_file(tmp_path, caplog):
    path = tmp_path / "arm.srdf"
    path.write_text(
        "<robot name='arm'>\n\n  <disable_collisions link1='base' link2='elbow'/>\n</robot>\n"
    )
    with pytest.raises(
        ValueError,
        match=re.escape(f"disabled collision pair ({path}:3) names unknown link 'elbow'"),
    ):
        yarvel.CollisionChecker(yarvel.load_robot(ARM), srdf=path)
    path.write_text("<robot name='arm'/>")
    with caplog.at_level("WARNING"):
        assert yarvel.read_srdf(path) == []
    assert f"{path}: the SRDF disables no pair" in caplog.text


def test_robots_that_cannot_be_checked(tmp_path):
    bare = yarvel.Robot.from_urdf_string("<robot name='bare'><link name='a'/></robot>")
    with pytest.raises(ValueError, match="robot 'bare' has no collision geometry"):
        yarvel.CollisionChecker(bare)
    missing = yarvel.Robot.from_urdf_string(
        "<robot name='m'><link name='a'><collision><geometry><mesh filename='package://nopkg/a.stl'/>"
        "</geometry></collision></link></robot>"
    )
    # The only link's mesh is missing: left out with a warning, nothing is left to check.
    with pytest.raises(ValueError, match="robot 'm' has no collision geometry"):
        yarvel.CollisionChecker(missing, package_dirs=[tmp_path])
    with pytest.raises(RuntimeError, match="link 'a': cannot find mesh: .*nopkg"):
        yarvel.CollisionChecker(missing, package_dirs=[tmp_path], strict_meshes=True)
    with pytest.raises(RuntimeError, match="cannot read SRDF file"):
        yarvel.CollisionChecker(yarvel.load_robot(ARM), srdf=tmp_path / "none.srdf")


# ---- Collision-free IK ----------------------------------------------------------------------
#
# The hand of the fixture sits at the elbow, 1 m from the shoulder, so a position-only target
# for it leaves the elbow free: folded past 2.99 rad the forearm ball meets the post, a
# solution the solver without a checker happily returns when the guess starts there.

HAND_AT_REST = yarvel.Transform.from_position_rpy(np.array([1.0, 0, 0.2]), np.zeros(3))
FOLDED = np.array([0.0, 3.1, 0.0])


def hand_solver(**keywords):
    solver = yarvel.RobustIKSolver(yarvel.load_robot(ARM), "hand", random_seed=1, **keywords)
    solver.set_position_only(True)
    return solver


def folding_clearance(elbow):
    return 2 * abs(math.cos(elbow / 2)) - 0.15


@pytest.mark.parametrize("avoidance", ["constraint", "repulsion"])
def test_solver_rejects_the_folded_solution_and_finds_a_free_one(checker, avoidance):
    unchecked = hand_solver().solve(HAND_AT_REST, FOLDED)
    assert unchecked.converged and not unchecked.collision_checked
    assert checker.is_colliding(unchecked.solution)

    solver = hand_solver(
        collision_checker=checker, safety_margin=0.01, collision_avoidance=avoidance
    )
    result = solver.solve(HAND_AT_REST, FOLDED)
    assert result.converged and result.collision_checked and result.collision_free
    assert not checker.is_colliding(result.solution, 0.01)
    assert result.clearance >= 0.01
    assert result.clearance == pytest.approx(folding_clearance(result.solution[1]), abs=1e-6)


def test_checker_settings_as_properties(checker):
    solver = hand_solver()
    assert (solver.collision_checker, solver.safety_margin, solver.collision_avoidance) == (
        None,
        0.0,
        "constraint",
    )
    solver.set_collision_checker(checker, q_rest=np.zeros(3))
    solver.safety_margin = 0.02
    solver.collision_avoidance = "repulsion"
    assert solver.collision_checker is checker and solver.collision_q_rest.shape == (3,)
    assert (solver.safety_margin, solver.collision_avoidance) == (0.02, "repulsion")
    assert solver.solve(HAND_AT_REST, FOLDED).clearance >= 0.02
    solver.set_collision_checker(None)
    assert not solver.solve(HAND_AT_REST, FOLDED).collision_checked


@pytest.mark.parametrize("keywords, error, text", [
    ({"collision_avoidance": "dodge"}, ValueError, "'constraint' or 'repulsion'"),
    ({"safety_margin": -0.1}, ValueError, "safety_margin must be finite and >= 0"),
    ({"safety_margin": math.inf}, ValueError, "safety_margin must be finite and >= 0"),
    ({"collision_checker": "robot.srdf"}, TypeError, "must be a yarvel.CollisionChecker"),
])  # fmt: skip
def test_bad_collision_settings_are_refused(keywords, error, text):
    with pytest.raises(error, match=text):
        hand_solver(**keywords)


def test_batch_and_path_report_collisions_per_pose(checker):
    solver = hand_solver(collision_checker=checker, num_threads=2)
    targets = np.stack([HAND_AT_REST.as_matrix()] * 8)
    batch = solver.solve_batch(targets, FOLDED)
    assert batch.converged.all() and batch.collision_checked.all() and batch.collision_free.all()
    assert not any(checker.is_colliding(q) for q in batch.solutions)
    assert (batch.clearances >= 0).all()
    path = solver.solve_path(targets[:3], FOLDED)
    assert path.collision_free.all() and path.clearances.shape == (3,)
    unchecked = hand_solver().solve_batch(targets[:2], FOLDED)
    assert not unchecked.collision_checked.any() and np.isinf(unchecked.clearances).all()


def test_pickling_keeps_the_collision_settings_and_refuses_a_checker(checker):
    import pickle

    solver = hand_solver(safety_margin=0.03, collision_avoidance="repulsion")
    copy = pickle.loads(pickle.dumps(solver))
    assert (copy.safety_margin, copy.collision_avoidance) == (0.03, "repulsion")
    solver.set_collision_checker(checker)
    with pytest.raises(TypeError, match="set_collision_checker"):
        pickle.dumps(solver)


@pytest.mark.parametrize("elbow", [3.0, 3.05, -3.05])
def test_penetration_points_are_the_deepest_points(checker, elbow):
    # The contact rows of the IK read point_b - point_a = distance * (unit direction from a
    # to b): for the post (a) and the forearm ball (b), b's centre seen from the post's axis.
    shoulder = 0.3
    pair = next(
        p for p in checker.distances(np.array([shoulder, elbow, 0.0])) if p.link_b == "fore"
    )
    assert pair.link_a == "base" and pair.distance < 0
    centre = np.array(
        [
            math.cos(shoulder) + math.cos(shoulder + elbow),
            math.sin(shoulder) + math.sin(shoulder + elbow),
        ]
    )
    outward = centre / np.linalg.norm(centre)
    np.testing.assert_allclose(
        (pair.point_b - pair.point_a)[:2], pair.distance * outward, atol=1e-6
    )
    np.testing.assert_allclose(pair.point_a[:2], 0.05 * outward, atol=1e-6)


def test_viewer_colours_the_links_in_contact(checker):
    from yarvel.viewer._contacts import colliding_links

    assert colliding_links(checker, {"elbow": math.pi}) == {"base", "fore"}
    assert colliding_links(checker, {"shoulder": 1.0, "elbow": 0.5}) == set()
    checker.add_obstacle(
        "block",
        box([0.2, 0.2, 0.2]),
        yarvel.Transform.from_position_rpy(np.array([2.0, 0, 0.2]), np.zeros(3)),
    )
    assert colliding_links(checker, {}) == {"fore"}


def test_the_viewers_checker_leaves_out_the_pairs_always_in_contact():
    from yarvel.viewer._contacts import collision_checker

    checker = collision_checker(yarvel.load_robot(ARM), None, None, yarvel.CollisionChecker)
    pairs = set(checker.checked_pairs)
    always = {p[:2] for p in HAND_ON_ARM}
    assert pairs and not (pairs & (always | {p[::-1] for p in always}))


def test_cli_ik_collision_free(cli, tmp_path):
    import json

    scene = tmp_path / "scene.json"
    scene.write_text(
        json.dumps(
            {"obstacles": [{"name": "ball", "type": "sphere", "radius": 0.1, "xyz": [2, 0, 0.2]}]}
        )
    )
    # fmt: off
    common = [str(ARM), "--end", "hand", "--position-only", "--pose", "1", "0", "0.2",
              "--guess", "0", "0", "0", "--sample", "300"]
    # fmt: on
    free = cli.run_json(
        "ik", *common, "--collision-free", "--obstacles", scene, "--safety-margin", "0.01"
    )["results"][0]
    assert free["collision_free"] is True
    assert free["clearance"] is None or free["clearance"] >= 0.01
    assert abs(free["solution"][1]) > 0.1
    plain = cli.run_json("ik", *common)["results"][0]
    assert "collision_free" not in plain and plain["solution"][1] == pytest.approx(0)
    text = cli.run("ik", *common, "--collision-free").stdout
    assert "collision-free" in text
    cli.run("ik", *common, "--obstacles", scene, check_code=2)


def test_reachability_map_solver_refuses_self_collisions():
    from yarvel import reachability

    settings = reachability.checked_settings(0.4, 1, True, 20, 0, None, None, True)
    solver = reachability.map_solver(yarvel.load_robot(ARM), "hand", None, settings, 1)
    result = solver.solve(HAND_AT_REST, FOLDED)
    assert result.converged and result.collision_checked and result.collision_free
