"""Collision-free IK over a table: a table top just under the arm's reach, the
self-collision pairs of the arm sampled once, and targets near the table solved only
by configurations that keep every link 1 cm away from it and from each other.
Needs yarvel built with its collision component (pip install 'yarvel[collision]')."""

import numpy as np

import yarvel

robot = yarvel.load_robot("arm7")
# Pairs never in contact (or always) over 2,000 random configurations are not checked.
disabled = yarvel.compute_disabled_collisions(robot, 2000)
checker = yarvel.CollisionChecker(robot, disabled=disabled)

table = yarvel.Geometry()
table.type = yarvel.GeometryType.Box
table.box_size = np.array([1.0, 1.0, 0.04])
# The table's top 2 cm below the base frame's origin, in front of the arm.
checker.add_obstacle("table", table, yarvel.Transform.from_position_rpy(np.array([0.6, 0.0, -0.04]), np.zeros(3)))

solver = yarvel.RobustIKSolver(robot, "tool", time_budget=0, max_attempts=200, random_seed=4,
                               collision_checker=checker, safety_margin=0.01)
# Tool pointing down (pitch pi) at points 5 to 15 cm above the table.
targets = np.stack([
    yarvel.Transform.from_position_rpy(np.array([x, y, z]), np.array([0.0, np.pi, 0.0])).as_matrix()
    for x, y, z in [(0.45, 0.0, 0.05), (0.5, 0.2, 0.1), (0.4, -0.25, 0.15), (0.55, -0.1, 0.08)]
])
batch = solver.solve_batch(targets)
for i, (converged, free, clearance) in enumerate(zip(batch.converged, batch.collision_free, batch.clearances)):
    near = "no pair within 6 cm" if np.isnan(clearance) else f"nearest pair {clearance * 100:.1f} cm"
    print(f"target {i}: reached {bool(converged)}, collision-free {bool(free)}, {near}")

# The checker takes every independent joint of the robot (the gripper's too): the
# arm's joints at the first solution, the others at zero.
chain = yarvel.KinematicChain(robot, "tool", "")
q = np.zeros(len(checker.joint_names))
for joint, value in zip(chain.get_joints(), batch.solutions[0]):
    q[checker.joint_names.index(joint.get_name())] = value
print("in collision at the first solution (1 cm margin):", checker.is_colliding(q, margin=0.01))
