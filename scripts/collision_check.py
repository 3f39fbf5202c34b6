"""yarvel's collision checker against Pinocchio + coal on the panda of
example-robot-data (its collision meshes as convex hulls, the matrix sampled by
yarvel): the same pairs and the same hulls on both sides.

- agreement: identical colliding / not-colliding verdicts on --samples random
  in-limit configurations, and per-pair distances within --tolerance metres
  (every checked pair, on every --distance-every-th configuration);
- speed: is_colliding against computeCollisions (stopping at the first
  collision), minimum_distance and distances (every pair) against
  computeDistances, all called from
  Python in interleaved rounds, so the interpreter's cost per call is the same
  on both sides and the machine's load hits both alike (the C++ figures are in
  benchmarks/collision_bench.cpp).

Exits 1 on any disagreement.

    bash scripts/collision_check.sh [--samples N]      (sets up the venv, then runs this)
"""

import argparse
import importlib.metadata
import pathlib
import sys
import time

import numpy as np


def panda_files():
    urdf = next(
        pathlib.Path(str(p.locate()))
        for p in importlib.metadata.files("example-robot-data")
        if str(p).endswith("panda_description/urdf/panda.urdf")
    )
    share = urdf.parents[4]  # .../share, the folder of the package example-robot-data
    return urdf, share


def pinocchio_side(pin, coal, urdf, share, checked_pairs):
    """Model, data, geometry model and data with the meshes' hulls and exactly
    the link pairs yarvel checks (every piece of one against every piece of the
    other); pair_links[k] names the links of geometry pair k."""
    model = pin.buildModelFromUrdf(str(urdf))
    geometry = pin.buildGeomFromUrdf(model, str(urdf), pin.COLLISION, package_dirs=[str(share)])
    pieces = {}
    for index, obj in enumerate(geometry.geometryObjects):
        if isinstance(obj.geometry, coal.BVHModelBase):
            obj.geometry.buildConvexHull(True, "Qt")
            obj.geometry = obj.geometry.convex
        link = model.frames[obj.parentFrame].name
        pieces.setdefault(link, []).append(index)
    pair_links = []
    for link_a, link_b in checked_pairs:
        for a in pieces[link_a]:
            for b in pieces[link_b]:
                geometry.addCollisionPair(pin.CollisionPair(a, b))
                pair_links.append((link_a, link_b))
    geometry_data = pin.GeometryData(geometry)
    for request in geometry_data.distanceRequests:
        request.gjk_tolerance = 1e-9  # as yarvel's: exact to well below the compared 1e-6 m
    return model, model.createData(), geometry, geometry_data, pair_links


def pinocchio_vector(pin, model, robot, names, q):
    """Pinocchio's configuration for yarvel's joint vector: a mimic joint (an
    independent joint for Pinocchio) takes the value its source gives it."""
    values = dict(zip(names, q, strict=True))
    full = pin.neutral(model)
    for joint_id in range(1, model.njoints):
        name = model.names[joint_id]
        mimic = robot.get_joint(name).get_mimic()
        value = (
            values[name] if mimic is None else mimic.multiplier * values[mimic.joint] + mimic.offset
        )
        full[model.joints[joint_id].idx_q] = value
    return full


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10000, help="random configurations")
    parser.add_argument("--matrix-samples", type=int, default=10000)
    parser.add_argument("--distance-every", type=int, default=10, metavar="K")
    parser.add_argument("--tolerance", type=float, default=1e-6, help="metres")
    parser.add_argument("--rounds", type=int, default=5, help="timing rounds")
    parser.add_argument("--yarvel-site", metavar="DIR", help="appended to the module path")
    args = parser.parse_args()
    if args.yarvel_site:
        sys.path.append(args.yarvel_site)
    import coal
    import pinocchio as pin

    import yarvel

    urdf, share = panda_files()
    robot = yarvel.load_robot(urdf, package_dirs=[share])
    matrix = yarvel.compute_disabled_collisions(robot, args.matrix_samples, package_dirs=[share])
    checker = yarvel.CollisionChecker(robot, disabled=matrix, package_dirs=[share])
    pairs = checker.checked_pairs
    model, data, geometry, geometry_data, pair_links = pinocchio_side(pin, coal, urdf, share, pairs)
    names = checker.joint_names
    print(
        f"panda: {len(checker.collision_links)} links with geometry, {len(pairs)} checked pairs "
        f"({len(geometry.collisionPairs)} geometry pairs), "
        f"matrix from {args.matrix_samples} samples; "
        f"Pinocchio {pin.__version__}, coal {importlib.metadata.version('libcoal')}"
    )

    random = np.random.default_rng(1)
    limits = np.array([robot.get_joint(n).get_limits() for n in names], dtype=object)
    lower = np.array([limit.lower for limit in limits])
    upper = np.array([limit.upper for limit in limits])
    samples = lower + (upper - lower) * random.random((args.samples, len(names)))
    pin_samples = [pinocchio_vector(pin, model, robot, names, q) for q in samples]

    problems = []
    colliding = 0
    worst = 0.0
    for k, (q, q_pin) in enumerate(zip(samples, pin_samples, strict=True)):
        ours = checker.is_colliding(q)
        theirs = pin.computeCollisions(model, data, geometry, geometry_data, q_pin, True)
        colliding += ours
        if ours != theirs:
            problems.append(f"verdicts differ at sample {k}: yarvel {ours}, Pinocchio {theirs}")
        if k % args.distance_every:
            continue
        pin.computeDistances(model, data, geometry, geometry_data, q_pin)
        reference = {}
        for links, result in zip(pair_links, geometry_data.distanceResults, strict=True):
            reference[links] = min(reference.get(links, np.inf), result.min_distance)
        for found in checker.distances(q):
            error = abs(found.distance - reference[(found.link_a, found.link_b)])
            worst = max(worst, error)
            if error > args.tolerance:
                problems.append(
                    f"sample {k}: {found.link_a}-{found.link_b} at {found.distance:.9f} m, "
                    f"Pinocchio {reference[(found.link_a, found.link_b)]:.9f} m"
                )
    print(
        f"agreement: {args.samples - sum('verdicts' in p for p in problems)}/{args.samples} "
        f"verdicts equal ({colliding} colliding); largest distance difference {worst:.2e} m"
    )

    timing = {"is_colliding": [0.0, 0.0], "minimum_distance": [0.0, 0.0], "distances": [0.0, 0.0]}
    chunk = samples[:2000]
    pin_chunk = pin_samples[:2000]

    def seconds(call, configurations):
        start = time.perf_counter()
        for q in configurations:
            call(q)
        return time.perf_counter() - start

    for _ in range(args.rounds):  # the two sides alternate, so the machine's load hits both
        timing["is_colliding"][0] += seconds(checker.is_colliding, chunk)
        timing["is_colliding"][1] += seconds(
            lambda q: pin.computeCollisions(model, data, geometry, geometry_data, q, True),
            pin_chunk,
        )
        timing["minimum_distance"][0] += seconds(checker.minimum_distance, chunk)
        timing["minimum_distance"][1] += seconds(
            lambda q: pin.computeDistances(model, data, geometry, geometry_data, q), pin_chunk
        )
        # Every pair's distance: what computeDistances gives.
        timing["distances"][0] += seconds(checker.distances, chunk)
        timing["distances"][1] += seconds(
            lambda q: pin.computeDistances(model, data, geometry, geometry_data, q), pin_chunk
        )
    calls = args.rounds * len(chunk)
    for name, (ours, theirs) in timing.items():
        print(
            f"{name}: yarvel {ours / calls * 1e6:.1f} us, "
            f"Pinocchio + coal {theirs / calls * 1e6:.1f} "
            f"us per configuration (ratio {ours / theirs:.2f}; from Python)"
        )
    for problem in problems[:20]:
        print("  " + problem)
    if problems:
        print(f"collision_check: {len(problems)} disagreements")
        sys.exit(1)
    print("collision_check: all agree")


if __name__ == "__main__":
    main()
