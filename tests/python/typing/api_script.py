"""A user's script that touches every public class of yarvel.

It is not run: the type checkers read it (test_typing.py). Every annotation
below states what the stubs must say, so a wrong or missing type in the stubs
becomes a type error here. Keep it a plausible program, not a list of calls.
"""

import copy
import pathlib
import pickle
import tempfile

import numpy as np
from numpy.typing import NDArray

import yarvel


def describe(robot: yarvel.Robot) -> list[str]:
    lines = [f"{robot.get_name()}: {robot.dof} DOF, root {robot.get_root_link()}"]
    for link in robot.get_links():
        inertial: yarvel.Inertial | None = link.get_inertial()
        mass = inertial.mass if inertial is not None else 0.0
        visuals: list[yarvel.Visual] = link.get_visuals()
        collisions: list[yarvel.Collision] = link.get_collisions()
        lines.append(f"{link.get_name()} {mass} {len(visuals)} {len(collisions)}")
        for visual in visuals:
            geometry: yarvel.Geometry = visual.geometry
            kind: yarvel.GeometryType = geometry.type
            color: NDArray[np.float64] | None = visual.color
            lines.append(f"  {kind} {geometry.mesh_filename} {color}")
    for joint in robot.get_joints():
        limits: yarvel.JointLimits | None = joint.get_limits()
        dynamics: yarvel.JointDynamics | None = joint.get_dynamics()
        mimic: yarvel.JointMimic | None = joint.get_mimic()
        kind_of_joint: yarvel.JointType = joint.get_type()
        axis: NDArray[np.float64] = joint.get_axis()
        origin: yarvel.Transform = joint.get_origin()
        lower = limits.lower if limits is not None else -np.inf
        damping = dynamics.damping if dynamics is not None else 0.0
        follows = mimic.joint if mimic is not None else "-"
        lines.append(
            f"{joint.get_name()} {kind_of_joint} {axis} {origin} {lower} {damping} {follows}"
        )
    tool: yarvel.Link | None = robot.get_link("tool")
    if tool is None:
        lines.append("no tool link")
    parent: yarvel.Joint | None = robot.get_parent_joint("tool")
    lines.append(str(parent))
    problem: str | None = robot.find_problem()
    lines.append(problem or "valid")
    return lines


def build_by_hand() -> yarvel.Robot:
    robot = yarvel.Robot("hand_made")
    for name in ("base", "tip"):
        robot.add_link(yarvel.Link(name))
    joint = yarvel.Joint("j1", yarvel.JointType.Revolute)
    joint.set_parent_link("base")
    joint.set_child_link("tip")
    limits = yarvel.JointLimits()
    limits.lower, limits.upper = -1.0, 1.0
    joint.set_limits(limits)
    dynamics = yarvel.JointDynamics()
    dynamics.damping = 0.1
    joint.set_dynamics(dynamics)
    robot.add_joint(joint)
    robot.set_root_link("base")
    visual = yarvel.Visual()
    visual.geometry.type = yarvel.Sphere
    collision = yarvel.Collision()
    collision.geometry.sphere_radius = 0.05
    inertial = yarvel.Inertial()
    inertial.mass = 1.0
    tip = robot.get_link("tip")
    assert tip is not None
    tip.add_visual(visual)
    tip.add_collision(collision)
    tip.set_inertial(inertial)
    valid: bool = robot.validate()
    assert valid
    return robot


def kinematics(robot: yarvel.Robot) -> float:
    chain = yarvel.KinematicChain(robot, "tool")
    bounds: NDArray[np.float64] = chain.get_joint_limits()
    q = np.clip(np.zeros(chain.get_num_joints()), bounds[:, 0], bounds[:, 1])
    fk = yarvel.ForwardKinematics(robot, "tool")
    pose: yarvel.Transform = fk.compute(q)
    poses: dict[str, yarvel.Transform] = fk.compute_all_link_transforms(q)
    position, quaternion = pose.as_position_quaternion()
    _, rpy = pose.as_position_rpy()
    points: NDArray[np.float64] = pose.apply(np.zeros((4, 3)))
    moved = pose @ pose.inverse() * yarvel.Transform.from_position_rpy(position, rpy)
    same: bool = moved == pose or pose.allclose(np.asarray(pose))
    jacobians = yarvel.JacobianCalculator(robot, "tool")
    jacobian: NDArray[np.float64] = jacobians.compute(q, yarvel.JacobianType.Geometric)
    manipulability: float = jacobians.get_manipulability(q)
    singular: bool = jacobians.is_singular(q)
    converted = yarvel.JacobianCalculator.convert_jacobian(
        jacobian, pose, yarvel.Geometric, yarvel.Analytic
    )
    matrix: NDArray[np.float64] = pose.as_matrix()
    restored = yarvel.Transform.from_matrix(np.round(matrix, 6))
    batch: NDArray[np.float64] = fk.compute_batch(np.tile(q, (3, 1)), threads=1)
    batch_jacobians: NDArray[np.float64] = jacobians.compute_batch([q], yarvel.Geometric)
    manipulability += float(batch.sum() + batch_jacobians.sum())
    return (
        manipulability
        + float(singular)
        + float(same)
        + float(converted.sum())
        + len(poses)
        + float(quaternion[3])
        + float(points.sum())
        + float(restored.translation()[0])
        + float(restored.rotation()[0, 0])
    )


def inverse_kinematics(robot: yarvel.Robot, targets: NDArray[np.float64]) -> int:
    config = yarvel.SolverConfig()
    config.max_iterations = 50
    sqp = yarvel.SQPIKSolver(robot, "tool")
    sqp.set_solver_config(config)
    sqp.tolerance = 1e-6
    result: yarvel.IKResult = sqp.solve(yarvel.Transform(), np.zeros(robot.dof))
    status: yarvel.SolverStatus = result.status
    history: list[float] = status.error_history
    robust = yarvel.RobustIKSolver(
        robot, "tool", time_budget=0.0, max_attempts=50, random_seed=1, solver_config=config
    )
    robust.distance_mode = True
    one: yarvel.RobustIKResult = robust.solve(targets[0], [0.0] * robot.dof)
    again = robust.solve(yarvel.Transform.from_matrix(targets[0]))
    batch: yarvel.BatchIKResult = robust.solve_batch(targets, first_index=0)
    path: yarvel.PathIKResult = robust.solve_path(targets, np.zeros(robot.dof))
    solved: NDArray[np.bool_] = batch.converged
    jump: float = path.max_joint_jump
    clone = pickle.loads(pickle.dumps(robust))
    assert isinstance(clone, yarvel.RobustIKSolver) and copy.deepcopy(config).max_iterations == 50
    return (
        int(solved.sum())
        + int(one.converged)
        + int(again.attempts)
        + len(history)
        + int(jump > 0.1)
        + robust.num_joints
    )


def reachability(robot: yarvel.Robot, folder: pathlib.Path) -> float:
    reach_map: yarvel.ReachabilityMap = yarvel.reachability_map(
        robot,
        "tool",
        resolution=0.5,
        orientations=2,
        max_attempts=1,
        progress=lambda done, total: None,
    )
    reach_map.save(folder / "map.npz")
    loaded = yarvel.ReachabilityMap.load(folder / "map.npz")
    index: NDArray[np.float64] = loaded.query([[0.0, 0.0, 0.5]])
    complete: bool = loaded.complete
    return float(index[0]) + complete


def look_at(robot: yarvel.Robot, target: yarvel.Transform) -> float:
    with yarvel.view(robot, end="tool", port=0) as viewer:
        viewer.set_q(np.zeros(robot.dof))
        result: yarvel.RobustIKResult = viewer.show_target(target)
        q: NDArray[np.float64] = viewer.q
        url: str = viewer.url
    return float(q.sum()) + result.position_error + len(url)


def collisions(tmp: pathlib.Path) -> float:
    robot = yarvel.load_robot("tests/python/data/collision_arm.urdf")
    matrix: list[yarvel.DisabledCollision] = yarvel.compute_disabled_collisions(robot, 100, seed=1)
    yarvel.write_srdf(tmp / "arm.srdf", robot.get_name(), matrix)
    text: str = yarvel.srdf_text(robot.get_name(), yarvel.read_srdf(tmp / "arm.srdf"))
    checker = yarvel.CollisionChecker(robot, srdf=tmp / "arm.srdf", package_dirs=["."])
    names: list[str] = checker.joint_names
    q = np.zeros(len(names))
    geometry = yarvel.Geometry()
    geometry.type = yarvel.GeometryType.Sphere
    geometry.sphere_radius = 0.1
    checker.add_obstacle(
        "ball", geometry, yarvel.Transform.from_position_rpy(np.array([0.0, 1, 0]), np.zeros(3))
    )
    checker.move_obstacle("ball", np.eye(4))
    colliding: bool = checker.is_colliding(q, margin=0.01)
    nearest: yarvel.Proximity | None = checker.minimum_distance(q)
    every: list[yarvel.Proximity] = checker.distances(q)
    point: NDArray[np.float64] = every[0].point_a
    query: yarvel.CollisionQuery = checker.for_chain("", "hand").clone()
    close: list[yarvel.Proximity] = query.proximities(q, 0.5)
    pairs: list[tuple[str, str]] = checker.copy().checked_pairs
    solver = yarvel.RobustIKSolver(
        robot,
        "hand",
        collision_checker=checker,
        safety_margin=0.01,
        collision_avoidance="repulsion",
        collision_q_rest=q,
    )
    solver.set_collision_checker(checker, q_rest=None)
    solver.safety_margin = solver.safety_margin + yarvel.RobustIKSolver.clearance_window
    solver.collision_avoidance = "constraint"
    solved = solver.solve(np.eye(4), np.zeros(solver.num_joints))
    batch = solver.solve_batch(np.eye(4)[np.newaxis], np.zeros(solver.num_joints))
    free: NDArray[np.bool_] = batch.collision_free
    margins: NDArray[np.float64] = batch.clearances
    if solved.collision_checked and solved.collision_free and solver.collision_checker is not None:
        point = (
            point
            + solved.clearance
            + float(margins[0])
            + int(free[0])
            + int(batch.collision_checked[0])
        )
    checker.remove_obstacle("ball")
    return (
        float(point[0])
        + len(close)
        + len(pairs)
        + len(text)
        + int(colliding)
        + (nearest.distance if nearest else 0.0)
        + int(query.is_colliding(q))
    )


def main() -> None:
    yarvel.set_log_level("warning")
    level: str = yarvel.get_log_level()
    parser = yarvel.URDFParser()
    robot = parser.parse_file(pathlib.Path("robots/arm7.urdf"))
    same = yarvel.Robot.from_urdf_file("robots/arm7.urdf")
    bundled: list[str] = yarvel.bundled_robot_names()
    arm6: yarvel.Robot = yarvel.load_robot(bundled[0] if bundled else "arm6")
    print(arm6.dof)
    mesh: str = yarvel.resolve_resource("package://arm/meshes/base.stl", package_dirs=["arm=."])
    print(level, mesh, "\n".join(describe(robot)), build_by_hand(), kinematics(same))
    fk = yarvel.ForwardKinematics(robot, "tool")
    targets = np.array([fk.compute(np.full(robot.dof, 0.1 * i)).as_matrix() for i in range(3)])
    print(inverse_kinematics(robot, targets), yarvel.__version__)
    print(reachability(robot, pathlib.Path(".")))
    print(look_at(robot, fk.compute(np.full(robot.dof, 0.2))))
    with tempfile.TemporaryDirectory() as folder:
        print(collisions(pathlib.Path(folder)))


if __name__ == "__main__":
    main()
