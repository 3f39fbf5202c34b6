"""Reachability maps: how much of the orientations at each point around a
robot's base its chain reaches.

The map is a voxel grid in the chain's base frame with the base at a voxel
centre, covering a ball the end link cannot leave: centred on the chain's first
moving joint (the origins before it are fixed), of radius the lengths of the
joint origins after it plus the travel of its prismatic joints. At every voxel
centre inside that ball, the robust solver is asked for the end link at each of
a fixed set of orientations; the voxel's index is the fraction it reaches.
Voxels outside the ball are 0 without a search.

The orientations are a super-Fibonacci spiral on the unit quaternions: a
deterministic set of any size, spread evenly over SO(3). With `position_only`,
the end link's position alone is asked for (one target per voxel, index 0 or
1): what a 2- or 3-joint arm, or a planar one, can be asked at all.

Every target is solved with an attempt budget and no time budget (the thread's
CPU time would stop nothing), with the random seed of its number in the job:
voxel ordinal (among the voxels within reach, in grid order) times the number
of orientations plus the orientation's number. A map therefore depends on its
settings only: not on the machine's load, the threads, how the job was cut
into chunks, whether it was resumed, or which Ray workers solved it.

The .npz file (read with numpy.load, no pickles) holds:

- ``origin`` (3,): the base-frame position of voxel (0, 0, 0)'s centre, m;
- ``resolution`` (): the voxel's edge, m; ``shape`` (3,): voxels along x, y, z;
  voxel (i, j, k) is centred at origin + resolution * (i, j, k);
- ``index`` (nx, ny, nz) float: the fraction of orientations reached, NaN in
  voxels not solved yet (a partial map);
- ``done`` (nx, ny, nz) bool: the voxels solved (or beyond the reach);
- ``orientations`` (K, 4): the target orientations as quaternions (x, y, z, w),
  empty with position_only;
- ``bits`` (nx, ny, nz, ceil(K / 8)) uint8, when asked for: bit k (numpy's
  packbits order) of a voxel is set when orientation k was reached;
- ``metadata``: JSON text: robot, digest of the robot model, base and end links,
  joint names, the settings, the yarvel version and the file format.

The file is written with fixed zip timestamps: the same map gives the same bytes.
"""

import hashlib
import io
import json
import math
import os
import pickle
import time
import zipfile
from collections.abc import Callable
from typing import Any, Union

import numpy as np
import numpy.typing as npt

import yarvel
from yarvel._files import atomic_write

PathLike = Union[str, "os.PathLike[str]"]
FloatArray = npt.NDArray[np.float64]

FILE_FORMAT = 1
CHUNK_TARGETS = 2000  # targets of a chunk: a solve_batch call, a Ray task, a progress step
CHECKPOINT_SECONDS = 5.0  # a partial map is written at most this often while solving
DEFAULT_MAX_ATTEMPTS = 10
FULL_POSE_JOINTS = 6  # a chain with fewer reaches a set of orientations of measure zero
# The settings a resumed map must share with the one it continues.
# fmt: off
SETTING_NAMES = ("resolution", "orientations", "position_only", "max_attempts", "random_seed",
                 "position_tolerance", "orientation_tolerance", "collision_free")
# fmt: on


def super_fibonacci_quaternions(count):
    """`count` unit quaternions (x, y, z, w) spread evenly over SO(3): the
    super-Fibonacci spiral (Alexa, CVPR 2022), the same set for the same count."""
    phi = math.sqrt(2.0)
    psi = 1.533751168755204288118041
    s = np.arange(count) + 0.5
    radius = np.sqrt(s / count)
    rest = np.sqrt(1.0 - s / count)
    alpha = 2.0 * np.pi * s / phi
    beta = 2.0 * np.pi * s / psi
    return np.stack(
        [radius * np.sin(alpha), radius * np.cos(alpha), rest * np.sin(beta), rest * np.cos(beta)],
        axis=1,
    )


def rotation_matrices(quaternions):
    """(K, 3, 3) rotation matrices of unit quaternions (x, y, z, w)."""
    x, y, z, w = np.asarray(quaternions, dtype=float).T
    return np.stack(
        [
            np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], axis=-1),
            np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], axis=-1),
            np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], axis=-1),
        ],
        axis=1,
    )


def joint_travel(robot, joint):
    """The largest |value| a prismatic joint of the chain takes (through its
    mimic, if it follows another joint)."""
    multiplier, offset, source = 1.0, 0.0, joint
    mimic = joint.get_mimic()
    if mimic is not None:
        multiplier, offset = mimic.multiplier, mimic.offset
        source = robot.get_joint(mimic.joint)
    limits = source.get_limits() if source is not None else None
    if limits is None or not (np.isfinite(limits.lower) and np.isfinite(limits.upper)):
        raise ValueError(
            f"joint '{joint.get_name()}' slides without limits: the chain's reach has no bound"
        )
    return abs(multiplier) * max(abs(limits.lower), abs(limits.upper)) + abs(offset)


def reach_ball(robot, chain):
    """(centre (3,), radius): a ball in the base frame that the end link's origin never
    leaves. Its centre is the first moving joint's position (the origins up to it are
    fixed), its radius the lengths of the origins after it plus the prismatic travel."""
    prefix = yarvel.Transform()
    radius, moving = 0.0, False
    for joint, origin in zip(chain.get_all_joints(), chain.get_static_transforms(), strict=True):
        if not moving:
            prefix = prefix * origin
            moving = joint.get_type() != yarvel.Fixed
        else:
            radius += float(np.linalg.norm(origin.translation()))
        kind = joint.get_type()
        if kind == yarvel.Prismatic:
            radius += joint_travel(robot, joint)
        elif kind in (yarvel.Planar, yarvel.Floating):
            raise ValueError(
                f"joint '{joint.get_name()}' is {kind.name.lower()}: the chain's reach has no bound"
            )
    return np.asarray(prefix.translation(), dtype=float), radius


def middle_of_ranges(chain):
    """The middle of each joint's range (yarvel.joint_ranges: 0 for a joint without limits)."""
    ranges = yarvel.joint_ranges(chain)
    return (ranges[:, 0] + ranges[:, 1]) / 2.0


def robot_digest(robot):
    """A digest of the robot model, so that a map is resumed for the same robot only."""
    return hashlib.sha256(pickle.dumps(robot)).hexdigest()


class ReachabilityMap:
    """A reachability map: a voxel grid around a chain's base and the fraction of
    target orientations its chain reaches at each voxel centre (see the module's
    notes for the grid and the file).

    `index` (nx, ny, nz): that fraction, NaN where not solved yet; `done`: the
    voxels solved; `bits` (nx, ny, nz, K) bool or None: orientation k reached;
    `orientations` (K, 4) quaternions (x, y, z, w); `metadata`: a dict.
    """

    def __init__(
        self,
        origin: npt.ArrayLike,
        resolution: float,
        index: npt.ArrayLike,
        done: npt.ArrayLike,
        orientations: npt.ArrayLike,
        metadata: dict[str, Any],
        bits: npt.ArrayLike | None = None,
    ) -> None:
        self.origin = np.asarray(origin, dtype=float)
        self.resolution = float(resolution)
        self.index = np.asarray(index, dtype=float)
        self.done = np.asarray(done, dtype=bool)
        self.orientations = np.asarray(orientations, dtype=float).reshape(-1, 4)
        self.metadata = metadata
        self.bits = None if bits is None else np.asarray(bits, dtype=bool)

    @property
    def shape(self) -> tuple[int, ...]:
        return self.index.shape

    @property
    def complete(self) -> bool:
        """True when every voxel is solved."""
        return bool(self.done.all())

    def __repr__(self) -> str:
        done = int(self.done.sum())
        return (
            f"ReachabilityMap({self.metadata.get('robot')!r}, "
            f"{self.metadata.get('base')!r} -> {self.metadata.get('end')!r}, "
            f"shape={self.shape}, resolution={self.resolution:g}, "
            f"done={done}/{self.done.size})"
        )

    def voxel_of(self, points: npt.ArrayLike) -> npt.NDArray[np.int64]:
        """(N, 3) integer voxel coordinates of base-frame points (-1 or the size along an
        axis for a point beyond the grid's side, -1 for NaN)."""
        points = np.asarray(points, dtype=float).reshape(-1, 3)
        scaled = np.nan_to_num(
            (points - self.origin) / self.resolution, nan=-1.0, posinf=-1.0, neginf=-1.0
        )
        return np.floor(np.clip(scaled, -1.0, np.array(self.shape)) + 0.5).astype(np.int64)

    def query(self, points: npt.ArrayLike) -> FloatArray:
        """The index at base-frame points (..., 3), an array of shape (...): the index
        of the voxel holding each point; 0 outside the grid (beyond the chain's
        reach), NaN in a voxel not solved yet (a partial map) and for a NaN point.

        >>> grid = np.full((2, 2, 2), 0.5)
        >>> small = ReachabilityMap(origin=[0, 0, 0], resolution=0.1, index=grid,
        ...                         done=np.ones((2, 2, 2)), orientations=[], metadata={})
        >>> small.query([[0.1, 0.0, 0.1], [1.0, 0.0, 0.0]])
        array([0.5, 0. ])
        """
        points = np.asarray(points, dtype=float)
        voxels = self.voxel_of(points)
        inside = np.all((voxels >= 0) & (voxels < self.shape), axis=1)
        values = np.zeros(len(voxels))
        i, j, k = voxels[inside].T
        values[inside] = self.index[i, j, k]
        values[~np.all(np.isfinite(points.reshape(-1, 3)), axis=1)] = np.nan
        return values.reshape(points.shape[:-1])

    def save(self, path: PathLike) -> None:
        """Writes the map as .npz (see the module's notes) to `path` atomically: an
        interrupted save leaves the previous file. A symbolic link is followed (the
        file it points to is replaced) and an existing file keeps its mode."""
        # fmt: off
        arrays = {"origin": self.origin, "resolution": np.float64(self.resolution),
                  "shape": np.array(self.shape, dtype=np.int64), "index": self.index,
                  "done": self.done, "orientations": self.orientations,
                  "metadata": np.array(json.dumps(self.metadata, sort_keys=True))}
        # fmt: on
        if self.bits is not None:
            arrays["bits"] = np.packbits(self.bits, axis=-1)
        write_npz_atomically(os.fspath(path), arrays)

    @classmethod
    def load(cls, path: PathLike) -> "ReachabilityMap":
        """The map of a file that save() wrote."""
        with np.load(os.fspath(path), allow_pickle=False) as data:
            try:
                metadata = json.loads(str(data["metadata"]))
            except (KeyError, ValueError):
                metadata = None
            if not isinstance(metadata, dict) or metadata.get("format") != FILE_FORMAT:
                raise ValueError(
                    f"{os.fspath(path)}: not a reachability map of format {FILE_FORMAT}"
                )
            try:
                bits = None
                if "bits" in data:
                    count = len(data["orientations"]) or 1
                    if data["bits"].shape[-1:] != ((count + 7) // 8,):
                        raise ValueError(
                            f"its bits have shape {data['bits'].shape} for {count} orientations"
                        )
                    bits = np.unpackbits(data["bits"], axis=-1, count=count).astype(bool)
                return cls(
                    data["origin"],
                    data["resolution"],
                    data["index"],
                    data["done"],
                    data["orientations"],
                    metadata,
                    bits,
                )
            except (KeyError, ValueError) as error:
                raise stale_file(path, f"{error}") from None

    def reached_layers(self) -> tuple[int, int]:
        """(lowest, highest) z layer holding a reached voxel (the whole grid when none
        is): the grid's top and bottom layers only graze the reach ball, and a picture
        of them is empty."""
        reached = np.flatnonzero((np.nan_to_num(self.index) > 0).any(axis=(0, 1)))
        if len(reached) == 0:
            return 0, self.shape[2] - 1
        return int(reached[0]), int(reached[-1])

    def centre(self, voxel: npt.ArrayLike) -> FloatArray:
        return self.origin + self.resolution * np.asarray(voxel, dtype=float)

    def plot(self, path: PathLike, heights: int = 5) -> None:
        """A picture of the map: x-y slices at `heights` heights through the grid (the
        base's among them) and the x-z slice through the base, coloured by index
        (grey: not solved yet), the base marked. Needs matplotlib (yarvel[plot])."""
        from yarvel import _picture

        plt = _picture.load_pyplot()
        if plt is None:
            raise ImportError(_picture.MISSING_MATPLOTLIB)
        base = self.voxel_of(np.zeros(3))[0]
        layers = slice_layers(self.reached_layers(), base[2], heights)
        figure, axes = plt.subplots(
            1,
            len(layers) + 1,
            figsize=(3.2 * (len(layers) + 1), 3.6),
            squeeze=False,
            constrained_layout=True,
        )
        low = self.centre((0, 0, 0)) - self.resolution / 2
        high = self.centre(np.array(self.shape) - 1) + self.resolution / 2
        colours = plt.get_cmap("viridis").with_extremes(bad="0.8")
        image = None
        for axis, layer in zip(axes[0], layers, strict=False):  # the last axis: the x-z slice
            height = self.centre((0, 0, layer))[2]
            image = axis.imshow(
                self.index[:, :, layer].T,
                origin="lower",
                cmap=colours,
                vmin=0,
                vmax=1,
                extent=(low[0], high[0], low[1], high[1]),
            )
            axis.set_title(f"x-y at z = {height:+.2f} m")
            axis.set_xlabel("x (m)")
            axis.set_ylabel("y (m)")
            axis.plot(0, 0, "r+", markersize=10, markeredgewidth=2)
        side = axes[0][-1]
        side.imshow(
            self.index[:, base[1], :].T,
            origin="lower",
            cmap=colours,
            vmin=0,
            vmax=1,
            extent=(low[0], high[0], low[2], high[2]),
        )
        side.set_title("x-z at y = 0")
        side.set_xlabel("x (m)")
        side.set_ylabel("z (m)")
        side.plot(0, 0, "r+", markersize=10, markeredgewidth=2, label="base")
        side.legend(loc="upper right", fontsize="small")
        figure.colorbar(image, ax=axes[0].tolist(), shrink=0.8, label="reachability index")
        figure.suptitle(
            f"{self.metadata.get('robot')}: {self.metadata.get('base')} -> "
            f"{self.metadata.get('end')}, {self.resolution:g} m voxels"
        )
        image_format = os.path.splitext(os.fspath(path))[1].lstrip(".").lower() or "png"
        with atomic_write(path, "wb") as stream:
            figure.savefig(stream, format=image_format, dpi=110)
        plt.close(figure)


def slice_layers(span, base_layer, heights):
    """`heights` layer numbers spread over `span` (lowest, highest), the base's among them."""
    low, high = span
    layers = set(np.linspace(low, high, max(1, heights)).round().astype(int).tolist())
    nearest = min(layers, key=lambda layer: abs(layer - base_layer))
    layers.discard(nearest)
    layers.add(int(base_layer))
    return sorted(layers)


ZIP_TIME = (1980, 1, 1, 0, 0, 0)  # the same bytes for the same map


def write_npz_atomically(path, arrays):
    """An .npz of `arrays` at `path`, written beside it and renamed over it."""
    with atomic_write(path, "wb") as stream:
        with zipfile.ZipFile(stream, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            for name, array in arrays.items():
                buffer = io.BytesIO()
                np.lib.format.write_array(buffer, np.asanyarray(array), allow_pickle=False)
                info = zipfile.ZipInfo(f"{name}.npy", date_time=ZIP_TIME)
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, buffer.getvalue())


# --- the job ----------------------------------------------------------------------


class ReachabilityJob:
    """The targets of a map and its chunks: what stays the same however the map is
    computed (locally, resumed, on Ray)."""

    def __init__(self, robot, chain, solver, settings, chunk_targets=None):
        self.settings = settings
        self.solver = solver
        resolution = settings["resolution"]
        self.centre, self.radius = reach_ball(robot, chain)
        # Whole voxels from the base (a voxel centre) out to the ball's sides.
        low = np.floor((self.centre - self.radius) / resolution + 0.5).astype(int)
        high = np.ceil((self.centre + self.radius) / resolution - 0.5).astype(int)
        low, high = np.minimum(low, 0), np.maximum(high, 0)
        self.shape = tuple(int(size) for size in high - low + 1)
        self.origin = low * resolution
        self.quaternions = (
            np.zeros((0, 4))
            if settings["position_only"]
            else super_fibonacci_quaternions(settings["orientations"])
        )
        self.rotations = rotation_matrices(self.quaternions) if len(self.quaternions) else None
        self.per_voxel = max(1, len(self.quaternions))
        grid = np.indices(self.shape).reshape(3, -1).T
        centres = self.origin + resolution * grid
        # The grid's voxels within reach, in grid order: their ordinals number the targets.
        distances = np.linalg.norm(centres - self.centre, axis=1)
        self.candidates = np.flatnonzero(distances <= self.radius * (1 + 1e-12))
        self.centres = centres[self.candidates]
        self.chunk_voxels = max(1, (chunk_targets or CHUNK_TARGETS) // self.per_voxel)
        self.guess = middle_of_ranges(chain)

    def targets(self, first, last):
        """(N, 4, 4) target poses of candidate voxels first..last-1, orientation fastest."""
        centres = self.centres[first:last]
        poses = np.zeros((len(centres), self.per_voxel, 4, 4))
        poses[:, :, 3, 3] = 1.0
        poses[:, :, :3, 3] = centres[:, np.newaxis, :]
        if self.rotations is None:
            poses[:, :, :3, :3] = np.eye(3)
        else:
            poses[:, :, :3, :3] = self.rotations
        return poses.reshape(-1, 4, 4)

    def chunks(self, done):
        """(first, last) candidate ranges of the chunks not all `done` (a flat bool per
        grid voxel)."""
        for first in range(0, len(self.candidates), self.chunk_voxels):
            last = min(first + self.chunk_voxels, len(self.candidates))
            if not done[self.candidates[first:last]].all():
                yield first, last

    def empty_map(self, bits, metadata):
        index = np.full(self.shape, np.nan)
        done = np.ones(self.shape, dtype=bool)
        flat_index, flat_done = index.reshape(-1), done.reshape(-1)
        flat_done[self.candidates] = False
        flat_index[flat_done] = 0.0  # beyond the reach
        reached = np.zeros(self.shape + (self.per_voxel,), dtype=bool) if bits else None
        return ReachabilityMap(
            self.origin,
            self.settings["resolution"],
            index,
            done,
            self.quaternions,
            metadata,
            reached,
        )

    def store(self, reach_map, first, last, converged):
        reached = np.asarray(converged, dtype=bool).reshape(last - first, self.per_voxel)
        voxels = self.candidates[first:last]
        reach_map.index.reshape(-1)[voxels] = reached.mean(axis=1)
        reach_map.done.reshape(-1)[voxels] = True
        if reach_map.bits is not None:
            reach_map.bits.reshape(-1, self.per_voxel)[voxels] = reached


COLLISION_SAMPLES = 10000  # configurations that find the pairs never or always in contact


def configure_collisions(solver, robot):
    """For `collision_free`: makes `solver` refuse self-colliding configurations, the
    pairs never checked sampled with a fixed seed so that the map is reproducible."""
    if not hasattr(yarvel, "CollisionChecker"):
        raise ValueError("collision_free needs yarvel's collision checker, which this build lacks")
    disabled = yarvel.compute_disabled_collisions(robot, COLLISION_SAMPLES, 0)
    solver.set_collision_checker(yarvel.CollisionChecker(robot, disabled=disabled))


def map_solver(robot, end, base, settings, threads):
    solver = yarvel.RobustIKSolver(robot, end, base or "")
    solver.time_budget = 0.0  # the attempt budget alone: the map does not depend on the load
    solver.budget_clock = "thread_cpu"
    solver.max_attempts = settings["max_attempts"]
    solver.random_seed = settings["random_seed"]
    solver.num_threads = threads
    if settings["position_tolerance"] is not None:
        solver.position_tolerance = settings["position_tolerance"]
    if settings["orientation_tolerance"] is not None:
        solver.orientation_tolerance = settings["orientation_tolerance"]
    if settings["position_only"]:
        solver.set_position_only(True)
    if settings["collision_free"]:
        configure_collisions(solver, robot)
    return solver


def checked_settings(
    resolution,
    orientations,
    position_only,
    max_attempts,
    random_seed,
    position_tolerance,
    orientation_tolerance,
    collision_free,
):
    if not (np.isfinite(resolution) and resolution > 0):
        raise ValueError(f"resolution must be a positive length in m, got {resolution}")
    if position_only:
        orientations = 0
    elif int(orientations) < 1:
        raise ValueError(f"orientations must be at least 1, got {orientations}")
    if int(max_attempts) < 1:
        raise ValueError(f"max_attempts must be at least 1, got {max_attempts}")
    if int(random_seed) < 0:
        raise ValueError(f"random_seed must not be negative, got {random_seed}")
    # fmt: off
    return {"resolution": float(resolution), "orientations": int(orientations),
            "position_only": bool(position_only), "max_attempts": int(max_attempts),
            "random_seed": int(random_seed), "position_tolerance": position_tolerance,
            "orientation_tolerance": orientation_tolerance,
            "collision_free": bool(collision_free)}
    # fmt: on


def resumed_map(path, metadata):
    """The partial map at `path`, checked to be the same job as `metadata`'s."""
    previous = ReachabilityMap.load(path)
    theirs = previous.metadata
    for key in ("robot", "robot_digest", "base", "end"):
        if theirs.get(key) != metadata[key]:
            what = "robot model" if key == "robot_digest" else key
            raise ValueError(
                f"{os.fspath(path)} is a map of another {what} "
                f"({theirs.get(key)!r}, not {metadata[key]!r}): cannot resume it"
            )
    for name in SETTING_NAMES:
        if theirs["settings"].get(name) != metadata["settings"][name]:
            raise ValueError(
                f"{os.fspath(path)} was made with {name} = "
                f"{theirs['settings'].get(name)!r}, not {metadata['settings'][name]!r}: "
                "cannot resume it with other settings"
            )
    return previous


def stale_file(path, what):
    return ValueError(
        f"{os.fspath(path)}: {what}; the file is stale or damaged: remove it or run without resume"
    )


def check_resumed_arrays(path, reach_map, job):
    """Refuses a partial map whose arrays are not those its settings make: a file
    edited by hand, damaged, or written by another version of the job."""

    def stale(what):
        return stale_file(path, what)

    if reach_map.index.shape != job.shape or reach_map.done.shape != job.shape:
        raise stale(
            f"its grid is {reach_map.index.shape} (done {reach_map.done.shape}), the "
            f"settings make {job.shape}"
        )
    if not (
        np.allclose(reach_map.origin, job.origin, rtol=0, atol=1e-12)
        and reach_map.resolution == job.settings["resolution"]
    ):
        raise stale("its grid's origin or resolution is not the one the settings make")
    if reach_map.orientations.shape != job.quaternions.shape or not np.allclose(
        reach_map.orientations, job.quaternions, rtol=0, atol=1e-12
    ):
        raise stale("its orientations are not the ones the settings make")
    if reach_map.bits is not None and reach_map.bits.shape != job.shape + (job.per_voxel,):
        raise stale(
            f"its bits have shape {reach_map.bits.shape}, not {job.shape + (job.per_voxel,)}"
        )
    done = reach_map.done
    index = reach_map.index[done]
    if not np.all(np.isfinite(index) & (index >= 0) & (index <= 1)):
        raise stale("a voxel marked done has an index outside 0..1")
    beyond = np.ones(job.shape, dtype=bool)
    beyond.reshape(-1)[job.candidates] = False
    if not (np.all(done[beyond]) and np.all(reach_map.index[beyond] == 0)):
        raise stale("a voxel beyond the reach is not 0 and done")


def reachability_map(
    robot: yarvel.Robot,
    end: str,
    base: str | None = None,
    resolution: float = 0.05,
    orientations: int = 50,
    *,
    position_only: bool = False,
    max_attempts: int = DEFAULT_MAX_ATTEMPTS,
    random_seed: int = 0,
    position_tolerance: float | None = None,
    orientation_tolerance: float | None = None,
    bits: bool = False,
    collision_free: bool = False,
    threads: int = 0,
    checkpoint: PathLike | None = None,
    resume: bool = False,
    progress: Callable[[int, int], object] | None = None,
    ray_address: str | None = None,
    ray_pool: Any = None,
    chunk_targets: int | None = None,
) -> ReachabilityMap:
    """The reachability map of the chain base -> end of `robot` (see the module's notes).

    resolution: voxel edge, m. orientations: target orientations per voxel.
    position_only: the end link's position alone (index 0 or 1); needed for a chain
    of fewer than 6 joints (ValueError without it: it reaches almost no target
    orientation, and its map would be all zero). max_attempts: the
    robust solver's attempts per target. random_seed: the solver's seed.
    position_tolerance / orientation_tolerance: the solver's (default: its own).
    bits: keep which orientations each voxel reached. collision_free: only
    collision-free configurations count (needs yarvel's collision checker; not
    with Ray, whose workers the checker does not travel to: ValueError).
    threads: solve_batch's threads (0: all).
    checkpoint: a path the map is written to, atomically, as chunks complete (at
    most every few seconds, and when interrupted); with `resume`, a partial map
    there is continued (its settings must match, else ValueError).
    progress: called as progress(targets_done, targets_total) after each chunk.
    ray_address: solve the chunks on a Ray cluster (None: locally; "" starts Ray
    here, "auto" joins this machine's cluster); or give a `_ray_jobs.RayPool` as
    ray_pool. The map is the same either way.
    chunk_targets: targets of a chunk (a solve_batch call, a Ray task, a progress
    step; default CHUNK_TARGETS, rounded to whole voxels); it changes nothing in
    the map, and bigger chunks spare the driver of a big cluster.
    Ctrl-C (KeyboardInterrupt) writes the checkpoint, then propagates.
    """
    chain = yarvel.KinematicChain(robot, end, base or "")
    settings = checked_settings(
        resolution,
        orientations,
        position_only,
        max_attempts,
        random_seed,
        position_tolerance,
        orientation_tolerance,
        collision_free,
    )
    if collision_free and (ray_address is not None or ray_pool is not None):
        raise ValueError(
            "collision_free cannot run on Ray: the collision checker does not "
            "travel to Ray workers; solve the map locally"
        )
    solver = map_solver(robot, end, base, settings, threads)
    if chunk_targets is not None and int(chunk_targets) < 1:
        raise ValueError(f"chunk_targets must be at least 1, got {chunk_targets}")
    if not position_only and chain.get_num_joints() < FULL_POSE_JOINTS:
        raise ValueError(
            f"the chain {chain.get_base_link()} -> {chain.get_end_link()} has "
            f"{chain.get_num_joints()} joints, fewer than the {FULL_POSE_JOINTS} a "
            "full pose needs: it reaches almost no target orientation and its map "
            "would be all zero; map its positions alone (position_only, "
            "--position-only)"
        )
    job = ReachabilityJob(robot, chain, solver, settings, chunk_targets)
    # fmt: off
    metadata = {"format": FILE_FORMAT, "robot": robot.get_name(),
                "robot_digest": robot_digest(robot), "base": chain.get_base_link(),
                "end": chain.get_end_link(),
                "joints": list(chain.get_joint_names()),
                "reach_centre": job.centre.tolist(), "reach_radius": job.radius,
                "settings": settings,
                "yarvel_version": yarvel.__version__}
    # fmt: on
    if resume and checkpoint is not None and os.path.exists(checkpoint):
        reach_map = resumed_map(checkpoint, metadata)
        check_resumed_arrays(checkpoint, reach_map, job)
        if bits and reach_map.bits is None:
            raise ValueError(
                f"{os.fspath(checkpoint)} holds no per-orientation bits: resume it "
                "without bits, or start anew"
            )
        reach_map.metadata = metadata
    else:
        reach_map = job.empty_map(bits, metadata)
    run_job(job, reach_map, checkpoint, progress, ray_address, ray_pool)
    return reach_map


def run_job(job, reach_map, checkpoint, progress, ray_address, ray_pool):
    done = reach_map.done.reshape(-1)
    pending = list(job.chunks(done))
    total = len(job.candidates) * job.per_voxel
    solved = total - sum(last - first for first, last in pending) * job.per_voxel
    if progress is not None:
        progress(solved, total)
    next_write, interval = time.monotonic() + CHECKPOINT_SECONDS, CHECKPOINT_SECONDS
    try:
        for first, last, converged in solved_chunks(job, pending, ray_address, ray_pool):
            job.store(reach_map, first, last, converged)
            solved += (last - first) * job.per_voxel
            if progress is not None:
                progress(solved, total)
            if checkpoint is not None and time.monotonic() > next_write:
                began = time.monotonic()
                reach_map.save(checkpoint)
                # A big map takes a while to compress: its saves stay under 5 % of the time.
                interval = max(interval, 20 * (time.monotonic() - began))
                next_write = time.monotonic() + interval
    finally:
        if checkpoint is not None:
            reach_map.save(checkpoint)


def solved_chunks(job, pending, ray_address, ray_pool):
    """(first, last, converged) of each pending chunk as it completes."""
    if ray_pool is None and ray_address is None:
        for first, last in pending:
            result = job.solver.solve_batch(
                job.targets(first, last), job.guess, first_index=first * job.per_voxel
            )
            yield first, last, result.converged
        return
    from yarvel import _ray_jobs

    pool = ray_pool or _ray_jobs.RayPool(ray_address or None)
    try:
        chunks = (
            ((first, last), job.targets(first, last), job.guess, first * job.per_voxel)
            for first, last in pending
        )
        for (first, last), arrays in pool.solve(job.solver, chunks):
            yield first, last, arrays["converged"]
    finally:
        if ray_pool is None:
            pool.close()
