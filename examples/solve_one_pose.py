"""Load a robot and solve one pose: forward kinematics of a configuration gives a
target, the robust solver finds joint values that reach it, and forward kinematics
of the solution confirms it."""

import numpy as np

import yarvel

robot = yarvel.load_robot("arm7")  # a bundled robot by name, or a URDF or xacro file
fk = yarvel.ForwardKinematics(robot, "tool")  # the chain from the root link to 'tool'
print(f"{robot.get_name()}: {fk.num_joints} joints, {', '.join(robot.get_joint_names())}")

target = fk.compute(np.array([0.0, 0.3, 0.0, 1.2, 0.0, 1.5, 0.0]))
position, rpy = target.as_position_rpy()
print("target position [m]:", np.round(position, 4), " roll pitch yaw [rad]:", np.round(rpy, 4))

# An attempt budget instead of a time budget: the same answer on any machine.
solver = yarvel.RobustIKSolver(robot, "tool", time_budget=0, max_attempts=50, random_seed=1)
result = solver.solve(target)
print("converged:", result.converged, " attempts:", result.attempts)
print("solution [rad]:", np.round(result.solution, 4))
print(f"errors: {result.position_error:.1e} m, {result.orientation_error:.1e} rad")
assert result.converged and fk.compute(result.solution).allclose(target, atol=1e-4)
