"""Batch targets from a CSV file: each row a pose (x y z roll pitch yaw), solved in
one solve_batch call on every core, the solutions written to a CSV of their own."""

import pathlib
import sys
import tempfile

import numpy as np

import yarvel

HERE = pathlib.Path(__file__).resolve().parent
targets_file = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "targets.csv"

rows = np.loadtxt(targets_file, delimiter=",", comments="#", ndmin=2)  # N x 6
poses = np.stack([yarvel.Transform.from_position_rpy(row[:3], row[3:]).as_matrix() for row in rows])
print(f"{len(poses)} targets from {targets_file.name}")

robot = yarvel.load_robot("arm7")
solver = yarvel.RobustIKSolver(robot, "tool", time_budget=0, max_attempts=100, random_seed=3)
batch = solver.solve_batch(poses)  # the same answers on 1 thread or many
print(
    f"solved {int(batch.converged.sum())} of {len(poses)};",
    f"largest position error {batch.position_errors.max():.1e} m",
)

out = pathlib.Path(tempfile.mkdtemp()) / "solutions.csv"
names = ",".join(robot.get_joint_names())
np.savetxt(out, batch.solutions, delimiter=",", fmt="%.6f", header=names, comments="# ")
print(f"solutions written to {out.name}; first row:", np.round(batch.solutions[0], 3))
