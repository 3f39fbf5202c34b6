"""Time of one DifferentialIK.step from Python on the bundled arm7.

The tool follows a circle of 0.1 m radius at 0.5 m/s at 1 kHz (one frame
task, a small posture, the position and velocity limits; the fingers frozen),
q integrated from the velocities. Prints the median and 99th percentile of
the step's time in microseconds and the largest tracking error in metres.

    python benchmarks/differential_step_bench.py [--steps N]
"""

import argparse
import pathlib
import time

import numpy as np

import yarvel

ROBOT = pathlib.Path(__file__).resolve().parents[1] / "robots" / "arm7.urdf"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=5000)
    args = parser.parse_args()
    robot = yarvel.URDFParser().parse_file(str(ROBOT))
    solver = yarvel.TaskIKSolver(robot)
    solver.freeze(["finger_left_joint"])
    step = yarvel.DifferentialIK(solver)
    tree = yarvel.TreeKinematics(robot)
    tool = tree.link_names.index("tool")
    q = np.zeros(solver.num_joints)
    q[:7] = [0.0, -0.3, 0.0, 1.8, 0.0, 1.6, 0.7]
    start = np.asarray(tree.compute_poses(q)[tool])
    centre = start[:3, 3] - np.array([0.1, 0.0, 0.0])
    task = yarvel.FrameTask("tool", start)
    posture = yarvel.PostureTask(q.copy(), weight=1e-4)
    target = start.copy()
    times = np.empty(args.steps)
    worst = 0.0
    dt = 1e-3
    for i in range(args.steps):
        angle = 5.0 * dt * (i + 1)
        target[:3, 3] = centre + 0.1 * np.array([np.cos(angle), np.sin(angle), 0.0])
        task.target = target
        began = time.perf_counter()
        v = step.step(q, [task], dt, posture=posture)
        times[i] = time.perf_counter() - began
        q = q + v * dt
        reached = np.asarray(tree.compute_poses(q)[tool])[:3, 3]
        worst = max(worst, float(np.linalg.norm(reached - target[:3, 3])))
    micro = times * 1e6
    print(
        f"step median {np.median(micro):.2f} us, p99 {np.percentile(micro, 99):.2f} us, "
        f"largest tracking error {worst * 1e3:.4f} mm over {args.steps} steps"
    )


if __name__ == "__main__":
    main()
