"""yarvel reach: the reachability map of a chain, saved, summed up and drawn."""

import sys
import time

import numpy as np

import yarvel
from yarvel import reachability
from yarvel.cli import _ray
from yarvel.cli._errors import InputError, UsageError
from yarvel.cli._output import (
    add_json_argument,
    check_output_path,
    library_warnings_muted,
    make_console,
    print_json,
    progress_bar,
    subcommand,
)
from yarvel.cli._robots import add_chain_arguments, add_robot_argument, open_chain, robot_of


def add_parser(subparsers):
    reach = subcommand(
        subparsers,
        "reach",
        "the reachability map of a chain: which share of "
        "orientations it reaches at each point around its base",
        [
            "yarvel reach arm7 --end tool -o map.npz --plot map.png",
            "yarvel reach arm7 --end tool --resolution 0.02 --orientations 100 -o map.npz --resume",
            "yarvel reach arm7 --end tool -o map.npz --ray auto",
            "yarvel reach planar2 --end tip --position-only --resolution 0.1 --json",
            "",
            "The map: a voxel grid around the base frame of the chain, covering its",
            "reach; at each voxel centre, --orientations target orientations spread",
            "evenly over all rotations, each solved by the robust solver with an",
            "attempt budget (the map depends on its settings only). The index of a",
            "voxel is the share of orientations reached. -o writes an .npz (origin,",
            "resolution, shape, index, done, orientations, bits with --bits, and the",
            "metadata as JSON; see help(yarvel.reachability)). It is written as the",
            "work goes on, so Ctrl-C (exit status 130) leaves a partial map that",
            "--resume continues.",
        ],
    )
    add_robot_argument(reach)
    add_chain_arguments(reach)
    reach.add_argument(
        "--resolution",
        type=float,
        default=0.05,
        metavar="M",
        help="edge of a voxel in m (default: 0.05)",
    )
    reach.add_argument(
        "--orientations",
        type=int,
        default=50,
        metavar="N",
        help="target orientations per voxel (default: 50)",
    )
    reach.add_argument(
        "--position-only",
        action="store_true",
        help="ask for the end link's position alone (index 0 or 1): for arms "
        "of fewer than 6 joints, planar arms",
    )
    reach.add_argument(
        "--max-attempts",
        type=int,
        default=reachability.DEFAULT_MAX_ATTEMPTS,
        metavar="N",
        help=f"robust solver's attempts per target (default: {reachability.DEFAULT_MAX_ATTEMPTS})",
    )
    reach.add_argument(
        "--random-seed", type=int, default=0, metavar="N", help="the solver's seed (default: 0)"
    )
    reach.add_argument("-o", "--out", metavar="FILE.npz", help="write the map to this file")
    reach.add_argument(
        "--plot",
        metavar="FILE.png",
        help="draw x-y slices at several heights and the x-z slice through the "
        "base (needs yarvel[plot])",
    )
    reach.add_argument(
        "--bits", action="store_true", help="keep which orientations each voxel reached in the file"
    )
    reach.add_argument(
        "--resume", action="store_true", help="continue the partial map in --out (same settings)"
    )
    reach.add_argument(
        "--threads",
        type=int,
        default=0,
        metavar="N",
        help="threads of the local run (default: all)",
    )
    reach.add_argument(
        "--chunk-targets",
        type=int,
        default=reachability.CHUNK_TARGETS,
        metavar="N",
        help="targets of a chunk: a Ray task, a progress step (default: "
        f"{reachability.CHUNK_TARGETS}); the map stays the same, bigger "
        "chunks spare the driver of a big cluster",
    )
    if hasattr(yarvel, "CollisionChecker"):
        reach.add_argument(
            "--collision-free",
            action="store_true",
            help="count configurations free of collisions only",
        )
    _ray.add_ray_argument(reach)
    add_json_argument(reach)
    reach.set_defaults(run=run, collision_free=False)


def check_arguments(args):
    if args.resume and not args.out:
        raise UsageError("--resume needs --out (the partial map to continue)")
    if args.out:
        if not args.out.lower().endswith(".npz"):
            raise UsageError(f"--out: a map is written as .npz, not '{args.out}'")
        check_output_path(args.out)
    if args.plot:
        check_output_path(args.plot)
    if args.threads < 0:
        raise InputError("--threads must not be negative")
    if args.chunk_targets < 1:
        raise InputError("--chunk-targets must be at least 1")
    if args.ray is not None and args.threads:
        raise UsageError("--threads is for the local run; a Ray task uses one thread")
    _ray.check_ray_arguments(args)


def summary(reach_map, wall_time, targets):
    reached = np.nan_to_num(reach_map.index) > 0
    # fmt: off
    data = {"robot": reach_map.metadata["robot"], "base": reach_map.metadata["base"],
            "end": reach_map.metadata["end"], "reach_radius_m": reach_map.metadata["reach_radius"],
            "shape": list(reach_map.shape), "resolution": reach_map.resolution,
            "orientations": len(reach_map.orientations),
            "voxels": int(reach_map.index.size), "voxels_reached": int(reached.sum()),
            "volume_reached_m3": float(reached.sum() * reach_map.resolution**3),
            "mean_index_reached": float(reach_map.index[reached].mean()) if reached.any() else 0.0,
            "max_index": float(np.nanmax(reach_map.index)),
            "targets_solved": targets, "wall_time_s": wall_time,
            "targets_per_s": targets / wall_time if wall_time > 0 else 0.0}
    # fmt: on
    return data


def print_summary(console, data, out_path, plot_path):
    shape = " x ".join(str(size) for size in data["shape"])
    console.print(f"[bold]reachability of {data['robot']} ({data['base']} -> {data['end']})[/]")
    # fmt: off
    rows = [("grid", f"{shape} voxels of {data['resolution']:g} m"),
            ("reach bound", f"{data['reach_radius_m']:.3f} m from the first joint"),
            ("orientations per voxel", str(data["orientations"] or "position only")),
            ("voxels reached", f"{data['voxels_reached']} ({data['volume_reached_m3']:.3f} m³)"),
            ("mean index where reached", f"{data['mean_index_reached']:.3f}"),
            ("targets solved", f"{data['targets_solved']} in {data['wall_time_s']:.1f} s "
                               f"({data['targets_per_s']:,.0f}/s)")]
    # fmt: on
    for label, value in rows:
        console.print(f"  {label:<26}{value}", markup=False)
    for label, path in (("map", out_path), ("picture", plot_path)):
        if path:
            console.print(f"{label} written to {path}")


def compute_map(robot, args):
    """The map, with a progress bar; Ctrl-C leaves the partial map in --out."""
    counts = {"first": None, "last": 0}
    with progress_bar(0, "reach", rate_unit="targets") as bar:
        task = bar.add_task("reach", total=None)

        def progress(done, total):
            if counts["first"] is None:  # a resumed map's first count is no rate
                counts["first"] = done
                bar.reset(task, total=total, completed=done)
            counts["last"] = done
            bar.update(task, completed=done)

        try:
            with _ray.pool_of(args) as pool:
                reach_map = reachability.reachability_map(
                    robot,
                    args.end,
                    args.base,
                    args.resolution,
                    args.orientations,
                    position_only=args.position_only,
                    max_attempts=args.max_attempts,
                    random_seed=args.random_seed,
                    bits=args.bits,
                    collision_free=args.collision_free,
                    threads=args.threads,
                    checkpoint=args.out,
                    resume=args.resume,
                    progress=progress,
                    ray_pool=pool,
                    chunk_targets=args.chunk_targets,
                )
        except KeyboardInterrupt:
            if args.out:
                sys.stderr.write(
                    f"yarvel: the partial map is in {args.out}; --resume continues it\n"
                )
            raise
    return reach_map, counts["last"] - (counts["first"] or 0)


def run(args, out):
    check_arguments(args)
    robot = robot_of(args)
    open_chain(robot, args.end, args.base)  # unknown links as the other subcommands say it
    start = time.perf_counter()
    with library_warnings_muted(args):
        reach_map, targets = compute_map(robot, args)
    data = summary(reach_map, time.perf_counter() - start, targets)
    if args.plot:
        try:
            reach_map.plot(args.plot)
        except ImportError as error:
            raise InputError(str(error)) from None
    if args.json:
        print_json(out, data)
    else:
        print_summary(make_console(out), data, args.out, args.plot)
