"""A smooth path: the tool drawn along a straight line of 50 poses, solved as a path
(each point from the previous solution), then the largest joint step checked."""

import numpy as np

import yarvel

robot = yarvel.load_robot("arm7")
fk = yarvel.ForwardKinematics(robot, "tool")
q_start = np.array([0.0, 0.3, 0.0, 1.2, 0.0, 1.5, 0.0])
start = fk.compute(q_start)

# 50 poses 20 cm along the base's y axis, the orientation kept.
offsets = np.linspace(0.0, 0.2, 50)
line = []
for dy in offsets:
    pose = start.as_matrix()
    pose[1, 3] += dy
    line.append(pose)

solver = yarvel.RobustIKSolver(robot, "tool", time_budget=0, max_attempts=50, random_seed=2)
path = solver.solve_path(np.array(line), q_start)
print(
    f"{int(path.converged.sum())} of {len(line)} points solved;",
    f"discontinuities: {list(path.discontinuities)}",
)
print(f"largest joint step between points: {path.max_joint_jump:.4f} rad")
print("last configuration [rad]:", np.round(path.solutions[-1], 4))
assert path.converged.all() and path.max_joint_jump < 0.2
