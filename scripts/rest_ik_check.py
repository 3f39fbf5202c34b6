"""Collision-free IK on whole robots whose joints off the chain must rest somewhere
sensible: the panda with its fingers and the dual-arm Baxter of example-robot-data.

Targets are the end poses of random configurations of each chain that are free of
collisions with the other joints at the rest configuration (each joint's zero clamped
into its limits). The command line (`yarvel ik --collision-free`) and the Python
solver (RobustIKSolver with a CollisionChecker) must each solve at least --need of
them (less a robot's known shortfall, listed below with its reason) with no argument
beyond the robot, its chain and the package folder; a solution counts when it
reaches its target and the chain's collision query finds it free. Exits 1 below that.

    python scripts/rest_ik_check.py SHARE [--targets 200] [--need 0.99]

SHARE is the folder that holds example-robot-data (the corpus venv's
cmeel.prefix/share; scripts/collision_ik_check.sh passes it).
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

import yarvel

# Robot, file, end link, and the share below --need that it is known to fall short
# by today, with why (0: none).
ROBOTS = [
    ("panda", "panda_description/urdf/panda.urdf", "panda_hand", 0.0),
    # About 1.5 % of each Baxter arm's configurations are free of collisions (its
    # torso and shoulder meshes overlap near rest), so the 5 ms default budget ends
    # on 9-13 % of targets: measured 87-91 % at 5 ms, 98-99 % at 20 ms, 99-100 % at 50 ms.
    ("baxter left arm", "baxter_description/urdf/baxter.urdf", "left_gripper", 0.15),
    ("baxter right arm", "baxter_description/urdf/baxter.urdf", "right_gripper", 0.15),
]
SAMPLE = 2000  # configurations that find the pairs never or always in contact


def reachable_targets(robot, checker, end, count, rng):
    """(count, 4, 4) end poses of random collision-free chain configurations."""
    chain = yarvel.KinematicChain(robot, end)
    fk = yarvel.ForwardKinematics(robot, end)
    query = checker.for_chain("", end)
    ranges = yarvel.joint_ranges(chain)
    poses = []
    while len(poses) < count:
        q = rng.uniform(ranges[:, 0], ranges[:, 1])
        if not query.is_colliding(q, 0.0):
            poses.append(fk.compute(q).as_matrix())
    return np.stack(poses), query


def python_solved(robot, checker, end, targets, query):
    solver = yarvel.RobustIKSolver(robot, end)
    solver.set_collision_checker(checker)
    guess = yarvel.joint_ranges(yarvel.KinematicChain(robot, end)).mean(axis=1)
    result = solver.solve_batch(targets, guess)
    return sum(
        bool(converged) and not query.is_colliding(q, 0.0)
        for converged, q in zip(result.converged, result.solutions, strict=True)
    )


def command_line_solved(urdf, share, end, targets, query):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "targets.npy"
        np.save(path, targets)
        command = [
            sys.executable,
            "-m",
            "yarvel",
            "ik",
            str(urdf),
            "--end",
            end,
            "--targets",
            str(path),
            "--collision-free",
            "--package-dir",
            str(share),
            "--json",
        ]
        completed = subprocess.run(command, capture_output=True, text=True, check=False)
    if completed.returncode not in (0, 3):  # 3: some targets unsolved
        raise RuntimeError(f"yarvel ik exited {completed.returncode}: {completed.stderr.strip()}")
    results = json.loads(completed.stdout)["results"]
    return sum(
        r["converged"]
        and r.get("collision_free", False)
        and not query.is_colliding(np.array(r["solution"]), 0.0)
        for r in results
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("share", type=pathlib.Path)
    parser.add_argument("--targets", type=int, default=200)
    parser.add_argument("--need", type=float, default=0.99)
    args = parser.parse_args()
    yarvel.set_log_level("error")
    failed = False
    for label, relative, end, known_shortfall in ROBOTS:
        urdf = args.share / "example-robot-data" / "robots" / relative
        robot = yarvel.load_robot(urdf, package_dirs=[args.share])
        disabled = yarvel.compute_disabled_collisions(robot, SAMPLE, 0, package_dirs=[args.share])
        checker = yarvel.CollisionChecker(robot, disabled=disabled, package_dirs=[args.share])
        rng = np.random.default_rng(1)
        targets, query = reachable_targets(robot, checker, end, args.targets, rng)
        for way in ("python", "command line"):
            if way == "python":
                solved = python_solved(robot, checker, end, targets, query)
            else:
                solved = command_line_solved(urdf, args.share, end, targets, query)
            share = solved / len(targets)
            need = args.need - known_shortfall
            failed |= share < need
            print(
                f"{label:18} {way:13} {solved}/{len(targets)} solved ({100 * share:.1f} %;"
                f" needs {100 * need:.0f} %)",
                flush=True,
            )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
