"""One robot, several Python threads: one solves batches and paths (with and,
where yarvel has its collision component, without a collision checker), one
adds links and joints to the same robot and edits its joints, one sets the
solver's settings (to the values they have), and one asks a collision checker
built before the edits, builds new checkers and samples the allowed-collision
matrix from the robot being edited, meanwhile. The answers must be those of
the untouched robot, and nothing may crash or hang.

    python scripts/stress_robot_edits.py [--runs 100] [--rounds 30]

Each run is a process of its own (a crash ends only that run); a run that
takes longer than --timeout seconds counts as a hang. Exits 1 when any run
failed. The test suite runs scenario() once, in-process.
"""

import argparse
import pathlib
import subprocess
import sys
import threading

import numpy as np

import yarvel

ARM6 = pathlib.Path(__file__).resolve().parents[1] / "robots" / "arm6.urdf"


def _edit_robot(robot, stop):
    joint = robot.get_joint("joint2")
    limits = yarvel.JointLimits()
    limits.lower, limits.upper = -0.1, 0.1
    n = 0
    while not stop.is_set():
        name = f"extra{n}"
        robot.add_link(yarvel.Link(name))
        extra = yarvel.Joint(name, yarvel.JointType.Revolute)
        robot.add_joint(extra)
        # Links named after add_joint: the next lookup re-indexes the joint.
        extra.set_parent_link("tool0")
        extra.set_child_link(name)
        joint.set_origin(
            yarvel.Transform.from_position_rpy(np.array([0.01 * (n % 7), 0, 0.3]), np.zeros(3))
        )
        joint.set_limits(limits)
        joint.set_child_link("nowhere" if n % 2 else "link2")
        robot.get_parent_joint(name)
        n += 1


def _touch_settings(solver, stop):
    config = solver.get_solver_config()
    while not stop.is_set():
        solver.max_attempts = 10
        solver.time_budget = 0.0
        solver.set_solver_config(config)
        solver.set_position_only(False)
        solver.num_threads = 2


def _use_checkers(robot, checker, samples, expected, stop, problems):
    """Asks `checker` (built before the edits) and builds new checkers and
    matrices from the robot being edited. A robot caught half-edited may be
    refused (ValueError); anything else, or an answer that moved, is a problem."""
    while not stop.is_set():
        try:
            if [checker.minimum_distance(q).distance for q in samples] != expected:
                problems.append("a checker answered differently while the robot was edited")
            for made in (
                lambda: yarvel.CollisionChecker(robot),
                lambda: yarvel.compute_disabled_collisions(robot, 5),
            ):
                try:
                    made()
                except ValueError:
                    pass
        except Exception as error:  # reported by the main thread
            problems.append(f"{type(error).__name__}: {error}")
            return


def scenario(rounds=30):
    """Runs the three threads for `rounds` batches and paths; raises on a wrong answer."""
    robot = yarvel.Robot.from_urdf_file(str(ARM6))
    solver = yarvel.RobustIKSolver(robot, "tool0")
    solver.time_budget = 0.0
    solver.max_attempts = 10
    solver.num_threads = 2
    fk = yarvel.ForwardKinematics(robot, "tool0", "")
    rng = np.random.default_rng(3)
    poses = np.stack([fk.compute(rng.uniform(-1.0, 1.0, 6)).as_matrix() for _ in range(40)])
    expected_batch = solver.solve_batch(poses, np.zeros(6)).solutions
    expected_path = solver.solve_path(poses[:10], np.zeros(6)).solutions

    checking = hasattr(yarvel, "CollisionChecker")
    if checking:
        checker = yarvel.CollisionChecker(robot)
        guarded = yarvel.RobustIKSolver(
            robot,
            "tool0",
            time_budget=0.0,
            max_attempts=10,
            num_threads=2,
            collision_checker=checker,
        )
        samples = rng.uniform(-1.0, 1.0, (20, 6))
        expected_distances = [checker.minimum_distance(q).distance for q in samples]
        expected_guarded = guarded.solve_batch(poses, np.zeros(6)).solutions
    problems = []

    stop = threading.Event()
    helpers = [
        threading.Thread(target=_edit_robot, args=(robot, stop)),
        threading.Thread(target=_touch_settings, args=(solver, stop)),
    ]
    if checking:
        helpers.append(
            threading.Thread(
                target=_use_checkers,
                args=(robot, checker.copy(), samples, expected_distances, stop, problems),
            )
        )
    for helper in helpers:
        helper.start()
    try:
        for _ in range(rounds):
            if not np.array_equal(solver.solve_batch(poses, np.zeros(6)).solutions, expected_batch):
                raise AssertionError("a batch answered differently while the robot was edited")
            if not np.array_equal(
                solver.solve_path(poses[:10], np.zeros(6)).solutions, expected_path
            ):
                raise AssertionError("a path answered differently while the robot was edited")
            if checking and not np.array_equal(
                guarded.solve_batch(poses, np.zeros(6)).solutions, expected_guarded
            ):
                raise AssertionError(
                    "a collision-checked batch answered differently while the robot was edited"
                )
            if problems:
                raise AssertionError(problems[0])
    finally:
        stop.set()
        for helper in helpers:
            helper.join()
    if problems:
        raise AssertionError(problems[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    yarvel.set_log_level("error")
    if args.child:
        scenario(args.rounds)
        return 0
    failures = 0
    for run in range(args.runs):
        command = [sys.executable, __file__, "--child", "--rounds", str(args.rounds)]
        try:
            completed = subprocess.run(
                command, capture_output=True, text=True, timeout=args.timeout
            )
            outcome = "ok" if completed.returncode == 0 else f"exit {completed.returncode}"
            detail = completed.stderr.strip().splitlines()[-1:] if completed.returncode else []
        except subprocess.TimeoutExpired:
            outcome, detail = "hang", []
        if outcome != "ok":
            failures += 1
            print(f"run {run}: {outcome} {' '.join(detail)}", flush=True)
    print(f"{args.runs - failures} of {args.runs} runs passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
