"""Completeness of closed-form IK against the robust search.

For each six-joint arm with a closed form (the bundled arm6 and the UR5, UR10,
KUKA KR 6 and ABB IRB 4600 fixtures of tests/python/data), --targets poses of
configurations drawn uniformly within the limits are each solved by
AnalyticIKSolver.solve_all and by --starts single-attempt robust searches from
random starts (uniform within the limits). A numeric solution counts as found
when a closed-form solution lies within 1e-3 rad of it on every joint, either as
it is or once refined to 1e-10 by a search started from it (a solution within
the search's 1e-5 tolerance near a singularity may lie farther than 1e-3 rad
from the exact one of its branch; the refinement moves it there). A numeric
solution that the refinement cannot bring to 1e-10 is counted apart: it is
within the 1e-5 tolerance of the target but no exact solution lies near it
(the pose is near a singularity, where a whole range of joint values comes
within 1e-5), so no exact method lists it. Prints,
per arm: the targets, the numeric solutions, how many of them the closed form
missed (and on how many targets), the mean number of closed-form solutions and
of distinct branches the numeric starts found, and the closed form's time.

    .venv/bin/python scripts/analytic_completeness.py [--targets 10000] [--starts 200]
"""

import argparse
import pathlib
import sys
import time

import numpy as np

import yarvel

ROOT = pathlib.Path(__file__).resolve().parents[1]
ARMS = {
    "arm6": ROOT / "robots" / "arm6.urdf",
    "ur5": ROOT / "tests" / "python" / "data" / "ur5_arm.urdf",
    "ur10": ROOT / "tests" / "python" / "data" / "ur10_arm.urdf",
    "kr6": ROOT / "tests" / "python" / "data" / "kr6_arm.urdf",
    "irb4600": ROOT / "tests" / "python" / "data" / "irb4600_arm.urdf",
}
MATCH = 1e-3  # rad, largest joint difference of a numeric solution from a closed-form one
REFINED = 1e-10  # tolerances of the search that refines an unmatched numeric solution


def random_configurations(limits, count, rng):
    return rng.uniform(limits[:, 0], limits[:, 1], size=(count, len(limits)))


def matched(closed, solution):
    return len(closed) > 0 and bool(np.any(np.max(np.abs(closed - solution), axis=1) < MATCH))


def distinct_count(solutions):
    kept = []
    for q in solutions:
        if not any(np.max(np.abs(q - k)) < MATCH for k in kept):
            kept.append(q)
    return len(kept)


def check_arm(name, path, targets, starts, rng):
    robot = yarvel.Robot.from_urdf_file(str(path))
    chain = yarvel.KinematicChain(robot, "tool0")
    limits = chain.get_joint_limits()
    fk = yarvel.ForwardKinematics(robot, "tool0")
    analytic = yarvel.AnalyticIKSolver(robot, "tool0")
    numeric = yarvel.RobustIKSolver(robot, "tool0", time_budget=0, max_attempts=1)
    refiner = yarvel.RobustIKSolver(
        robot,
        "tool0",
        time_budget=0,
        max_attempts=1,
        position_tolerance=REFINED,
        orientation_tolerance=REFINED,
    )
    # fmt: off
    totals = dict(numeric=0, refined=0, inexact=0, missed=0, targets_missed=0, closed=0,
                  branches=0, seconds=0.0)
    # fmt: on
    for q in random_configurations(limits, targets, rng):
        target = fk.compute(q)
        start = time.perf_counter()
        closed = analytic.solve_all(target).solutions
        totals["seconds"] += time.perf_counter() - start
        poses = np.repeat(target.as_matrix()[np.newaxis], starts, axis=0)
        found = numeric.solve_batch(poses, random_configurations(limits, starts, rng))
        solutions = found.solutions[found.converged]
        unmatched = [s for s in solutions if not matched(closed, s)]
        refined = [refiner.solve(target, s) for s in unmatched]
        exact = [r.solution for r in refined if r.converged]
        missed = [s for s in exact if not matched(closed, s)]
        for s in missed[:1]:
            print(
                f"  {name}: missed {np.round(s, 6).tolist()} of the target of "
                f"{np.round(q, 6).tolist()}"
            )
        totals["numeric"] += len(solutions)
        totals["refined"] += len(exact) - len(missed)
        totals["inexact"] += len(unmatched) - len(exact)
        totals["missed"] += len(missed)
        totals["targets_missed"] += bool(missed)
        totals["closed"] += len(closed)
        totals["branches"] += distinct_count(solutions)
    print(
        f"{name:8s} targets {targets}  numeric solutions {totals['numeric']}  "
        f"matched after refining {totals['refined']}  no exact solution near {totals['inexact']}  "
        f"missed by the closed form {totals['missed']} (on {totals['targets_missed']} targets)  "
        f"closed-form solutions/target {totals['closed'] / targets:.2f}  "
        f"distinct numeric branches/target {totals['branches'] / targets:.2f}  "
        f"closed form from Python {1e6 * totals['seconds'] / targets:.1f} us/target"
    )
    return totals["missed"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--targets", type=int, default=10000)
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--arms", nargs="+", choices=sorted(ARMS), default=list(ARMS))
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    missed = sum(check_arm(name, ARMS[name], args.targets, args.starts, rng) for name in args.arms)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
