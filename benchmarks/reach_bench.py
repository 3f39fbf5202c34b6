#!/usr/bin/env python3
"""A reachability map solved locally and on a Ray cluster, and Ray's cost per chunk.

1. The map of a robot's chain (default: arm7 to its tool, 5 cm voxels, 50
   orientations) computed locally with solve_batch on every core, then on a Ray
   cluster of this machine's cores (one worker per core, a chunk per task),
   the local run and the Ray run alternating for --rounds rounds; both maps must be
   equal, bit for bit. Ray's overhead is its time over the local run's, less 1.
2. The cost of a chunk on Ray: --chunks tasks of one trivial target each
   (reachable, solved in its first attempt), whose wall time per task is what
   Ray adds to every chunk (submission, scheduling, arguments and results
   through the object store); the same targets through solve_batch locally
   give the solver's own share, subtracted.

From these it estimates, on paper, a map of --estimate-resolution and
--estimate-orientations on this machine and on a cluster of --nodes nodes of
--cores cores: targets / (per-core rate * cores) + chunks * per-chunk cost /
cores.

Run it after `pip install .` with yarvel[ray]:
  flock /tmp/yarvel-build.lock .venv/bin/python benchmarks/reach_bench.py
"""

import argparse
import json
import os
import time

import numpy as np

import yarvel
from yarvel import _ray_jobs, reachability


def timed_map(robot, args, pool=None):
    start = time.perf_counter()
    reach_map = reachability.reachability_map(
        robot,
        args.end,
        resolution=args.resolution,
        orientations=args.orientations,
        bits=True,
        ray_pool=pool,
    )
    return reach_map, time.perf_counter() - start


def chunk_cost(robot, args, pool):
    """Seconds of wall time Ray adds to a chunk, per worker."""
    fk = yarvel.ForwardKinematics(robot, args.end)
    chain = yarvel.KinematicChain(robot, args.end, "")
    guess = reachability.middle_of_ranges(chain)
    target = fk.compute(guess).as_matrix()[np.newaxis]
    solver = yarvel.RobustIKSolver(robot, args.end, time_budget=0.0, max_attempts=1)
    chunks = [(index, target, guess, index) for index in range(args.chunks)]
    list(pool.solve(solver, chunks[: pool.cpus()]))  # the workers build their solver first
    start = time.perf_counter()
    list(pool.solve(solver, chunks))
    on_ray = time.perf_counter() - start
    start = time.perf_counter()
    for _, poses, q0, first in chunks:
        solver.solve_batch(poses, q0, first_index=first)
    local = time.perf_counter() - start
    return (on_ray * pool.cpus() - local) / args.chunks


def job_of(robot, end, settings):
    """The voxels and chunks of a map's job, without solving it."""
    chain = yarvel.KinematicChain(robot, end, "")
    return reachability.ReachabilityJob(robot, chain, yarvel.RobustIKSolver(robot, end), settings)


def estimate(targets, rate_per_core, chunk_seconds, chunks, cores):
    return targets / (rate_per_core * cores) + chunks * chunk_seconds / cores


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--robot", default="arm7")
    parser.add_argument("--end", default="tool")
    parser.add_argument("--resolution", type=float, default=0.05)
    parser.add_argument("--orientations", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--ray-first", action="store_true")
    parser.add_argument("--chunks", type=int, default=2000)
    parser.add_argument("--estimate-resolution", type=float, default=0.02)
    parser.add_argument("--estimate-orientations", type=int, default=100)
    parser.add_argument("--nodes", type=int, default=10)
    parser.add_argument("--cores", type=int, default=32)
    args = parser.parse_args()
    robot = yarvel.load_robot(args.robot)
    cores = os.cpu_count()
    local_times, ray_times = [], []
    with _ray_jobs.RayPool(None, num_cpus=cores) as pool:
        for round_number in range(args.rounds):
            # The runs alternate, local first in even rounds (--ray-first: in odd ones),
            # so that a change in the machine's load falls on both.
            ray_first = (round_number % 2 == 1) != args.ray_first
            if ray_first:
                ray_map, seconds = timed_map(robot, args, pool)
                ray_times.append(seconds)
            local_map, seconds = timed_map(robot, args)
            local_times.append(seconds)
            if not ray_first:
                ray_map, seconds = timed_map(robot, args, pool)
                ray_times.append(seconds)
            assert np.array_equal(local_map.bits, ray_map.bits), "the Ray map differs"
            assert np.array_equal(local_map.index, ray_map.index, equal_nan=True)
        per_chunk = chunk_cost(robot, args, pool)
    settings = local_map.metadata["settings"]
    job_targets = len(job_of(robot, args.end, settings).candidates) * args.orientations
    local, on_ray = min(local_times), min(ray_times)
    rate_per_core = job_targets / local / cores
    big = reachability.checked_settings(
        args.estimate_resolution,
        args.estimate_orientations,
        False,
        settings["max_attempts"],
        0,
        None,
        None,
        False,
    )
    big_job = job_of(robot, args.end, big)
    big_targets = len(big_job.candidates) * args.estimate_orientations
    big_chunks = -(-len(big_job.candidates) // big_job.chunk_voxels)
    # fmt: off
    report = {
        "map": f"{args.robot} -> {args.end}, {args.resolution} m, {args.orientations} orientations",
        "targets": job_targets, "voxels_reached": int(np.sum(local_map.index > 0)),
        "local_s": local_times, "ray_s": ray_times, "cores": cores,
        "maps_identical": True, "ray_overhead": on_ray / local - 1.0,
        "rate_per_core_targets_per_s": rate_per_core, "ray_cost_per_chunk_ms": per_chunk * 1e3,
        "estimate": {
            "map": f"{args.estimate_resolution} m, {args.estimate_orientations} orientations",
            "targets": big_targets, "chunks": big_chunks,
            "this_machine_h": estimate(big_targets, rate_per_core, 0.0, big_chunks, cores) / 3600,
            "cluster_h": estimate(big_targets, rate_per_core, per_chunk, big_chunks,
                                  args.nodes * args.cores) / 3600,
            "cluster": f"{args.nodes} nodes x {args.cores} cores",
        },
    }
    # fmt: on
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
