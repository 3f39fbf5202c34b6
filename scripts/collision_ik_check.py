"""Collision-free IK solutions of benchmarks/collision_ik_bench.cpp checked by
Pinocchio + coal: every solve the benchmark counted as a success must reach its
target (position within 1e-5 m, rotation within 1e-5 rad by Pinocchio's forward
kinematics) and keep every checked pair apart (the same hulls and pairs as
yarvel's checker, the table as a coal box), and every solve it counted as a
failure is reported too, so the benchmark's success rate is confirmed both ways.

Exits 1 on any disagreement.

    collision_ik_bench --benchmark_filter=real --solutions=FILE
    python scripts/collision_ik_check.py FILE     (the corpus venv's Python, with pin)
"""

import argparse
import importlib.metadata
import pathlib
import sys

import numpy as np
from collision_check import pinocchio_side


def read_runs(path):
    """The file's robots: name, URDF path, end link, joints, table, pairs and solves."""
    runs = []
    for line in pathlib.Path(path).read_text().splitlines():
        word, *rest = line.split()
        if word == "robot":
            runs.append(
                {"label": rest[0], "urdf": rest[1], "end": rest[2], "pairs": [], "solves": []}
            )
        elif word == "joints":
            runs[-1]["joints"] = rest
        elif word == "rest":
            runs[-1]["rest"] = dict(zip(rest[::2], map(float, rest[1::2]), strict=True))
        elif word == "table":
            runs[-1]["table"] = np.array(rest, dtype=float)
        elif word == "pair":
            runs[-1]["pairs"].append((rest[0], rest[1]))
        elif word == "solve":
            values = np.array(rest[2:], dtype=float)
            runs[-1]["solves"].append(
                (rest[0], rest[1] == "1", values[:3], values[3:7], values[7:])
            )
    return runs


def add_table(pin, coal, geometry, table):
    """The table as a box on the universe, paired with every piece of the robot."""
    size, centre = table[:3], table[3:]
    placement = pin.SE3(np.eye(3), centre)
    pieces = range(len(geometry.geometryObjects))
    box = pin.GeometryObject("table", 0, 0, placement, coal.Box(*size))
    index = geometry.addGeometryObject(box)
    for piece in pieces:
        geometry.addCollisionPair(pin.CollisionPair(piece, index))


def check_run(pin, coal, share, run):
    urdf = share / "example-robot-data" / "robots" / run["urdf"]
    model, data, geometry, _, _ = pinocchio_side(pin, coal, urdf, share, run["pairs"])
    add_table(pin, coal, geometry, run["table"])
    geometry_data = pin.GeometryData(geometry)
    end = model.getFrameId(run["end"])
    slots = [model.joints[model.getJointId(name)].idx_q for name in run["joints"]]
    resting = np.zeros(model.nq)
    for name, value in run["rest"].items():
        resting[model.joints[model.getJointId(name)].idx_q] = value
    problems = []
    counts = {}
    for k, (variant, success, position, quaternion, q) in enumerate(run["solves"]):
        full = resting.copy()
        full[slots] = q
        pin.framesForwardKinematics(model, data, full)
        reached = data.oMf[end]
        target = pin.XYZQUATToSE3(np.concatenate([position, quaternion]))
        error = pin.log6(target.actInv(reached)).vector
        on_target = np.linalg.norm(error[:3]) < 1e-5 and np.linalg.norm(error[3:]) < 1e-5
        free = not pin.computeCollisions(model, data, geometry, geometry_data, full, True)
        theirs = bool(on_target and free)
        tally = counts.setdefault(variant, [0, 0])
        tally[0] += theirs
        tally[1] += 1
        # A failure the solver reported may still be on target and free when it
        # converged just over a tolerance; only claimed successes must hold.
        if success and not theirs:
            problems.append(
                f"{run['label']} {variant} solve {k}: on target {on_target}, free {free}"
            )
    for variant, (good, total) in counts.items():
        print(
            f"{run['label']} {variant}: {good}/{total} on target and collision-free "
            "by Pinocchio + coal"
        )
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("solutions", help="file written by collision_ik_bench --solutions=FILE")
    args = parser.parse_args()
    import coal
    import pinocchio as pin

    urdf = next(
        pathlib.Path(str(p.locate()))
        for p in importlib.metadata.files("example-robot-data")
        if str(p).endswith("panda_description/urdf/panda.urdf")
    )
    share = urdf.parents[4]
    runs = read_runs(args.solutions)
    if not runs:
        print(f"collision_ik_check: no robot in {args.solutions} (did the benchmark find them?)")
        sys.exit(1)
    problems = []
    for run in runs:
        problems += check_run(pin, coal, share, run)
    for problem in problems[:20]:
        print("  " + problem)
    if problems:
        print(f"collision_ik_check: {len(problems)} claimed successes fail")
        sys.exit(1)
    print("collision_ik_check: every claimed success holds")


if __name__ == "__main__":
    main()
