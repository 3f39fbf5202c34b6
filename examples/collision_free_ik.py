"""Collision-free IK over a table: a table top under the arm's reach, the arm's
self-collision pairs sampled once, and tool poses just above the table solved only
by configurations that keep every checked pair 1 cm apart. Needs yarvel built with
its collision component (pip install 'yarvel[collision]')."""

import numpy as np

import yarvel

robot = yarvel.load_robot("arm7")
# Pairs never in contact (or always) over 2,000 random configurations are not checked.
disabled = yarvel.compute_disabled_collisions(robot, 2000)
checker = yarvel.CollisionChecker(robot, disabled=disabled)

table = yarvel.Geometry()
table.type = yarvel.GeometryType.Box
table.box_size = np.array([0.8, 1.0, 0.04])
# The table's top 2 cm below the base frame's origin, in front of the arm's foot.
checker.add_obstacle(
    "table", table, yarvel.Transform.from_position_rpy(np.array([0.75, 0.0, -0.04]), np.zeros(3))
)

# The checker takes every independent joint of the robot (the gripper's too): the
# arm's joints from the chain, the others at zero.
chain = yarvel.KinematicChain(robot, "tool", "")
columns = [checker.joint_names.index(joint.get_name()) for joint in chain.get_joints()]


def whole_robot(q_chain):
    q = np.zeros(len(checker.joint_names))
    q[columns] = q_chain
    return q


# Targets that have a collision-free solution: tool poses 5 to 25 cm above the
# table at random collision-free configurations.
fk = yarvel.ForwardKinematics(robot, "tool")
limits = chain.get_joint_limits()
rng = np.random.default_rng(5)
targets = []
while len(targets) < 6:
    q = rng.uniform(limits[:, 0], limits[:, 1])
    pose = fk.compute(q)
    x, y, z = pose.as_position_rpy()[0]
    if 0.4 < x < 1.1 and 0.03 < z < 0.23 and not checker.is_colliding(whole_robot(q), margin=0.01):
        targets.append(pose.as_matrix())
targets = np.array(targets)

settings = dict(time_budget=0, max_attempts=200, random_seed=4)
plain = yarvel.RobustIKSolver(robot, "tool", **settings)
aware = yarvel.RobustIKSolver(
    robot, "tool", **settings, collision_checker=checker, safety_margin=0.01
)
plain_batch, aware_batch = plain.solve_batch(targets), aware.solve_batch(targets)
for i, target in enumerate(targets):
    free_plain = not checker.is_colliding(whole_robot(plain_batch.solutions[i]), margin=0.01)
    clearance = aware_batch.clearances[i]
    near = (
        "no pair within 6 cm" if np.isnan(clearance) else f"nearest pair {clearance * 100:.1f} cm"
    )
    print(
        f"target {i} at z = {target[2, 3]:.2f} m: without the checker reached "
        f"{bool(plain_batch.converged[i])}, collision-free {free_plain}; with it reached "
        f"{bool(aware_batch.converged[i])}, collision-free "
        f"{bool(aware_batch.collision_free[i])}, {near}"
    )
