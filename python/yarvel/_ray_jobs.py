"""Batches of IK targets solved on a Ray cluster, a chunk per task.

The jobs that ask many questions (reachability maps, ``yarvel ik --targets``,
``yarvel bench``) cut their targets into chunks and hand them to a pool: this
one sends each chunk to a Ray task. The solver travels once, pickled, through
Ray's object store; each worker process unpickles it on its first chunk and
keeps it, keyed by the digest of its pickle (the robot and every setting), so a
worker builds its robot and solver once per job. A chunk is solved with
``solve_batch`` and ``first_index`` set to its first target's number: every
target gets the seed it gets in a local run, so with an attempt budget (not a
time budget) the answers are the local run's, whichever worker solved them.

Each task asks for one CPU and runs the solver on one thread; a worker that
dies takes its chunk with it and Ray runs the chunk again (TASK_RETRIES times).
Chunks are submitted a window at a time, so a job of millions of targets never
holds all its poses at once.
"""

import collections
import hashlib
import pickle

import numpy as np

# fmt: off
RESULT_FIELDS = ("solutions", "converged", "position_errors", "orientation_errors", "attempts",
                 "elapsed")
# fmt: on
TASK_RETRIES = 3
WORKER_SOLVERS_KEPT = 4  # solvers a worker process keeps (one per job it served lately)
RAY_MISSING = "Ray is not installed; install it with: pip install 'yarvel[ray]'"

# The solvers this worker process has built, by the digest of their pickle.
worker_solvers = collections.OrderedDict()


def import_ray():
    """The ray module, or an ImportError that says how to install it."""
    try:
        import ray
    except ImportError:
        raise ImportError(RAY_MISSING) from None
    return ray


def worker_solver(digest, blob):
    """The solver of `blob`, built on this worker's first chunk of the job only."""
    solver = worker_solvers.get(digest)
    if solver is None:
        solver = pickle.loads(blob)
        solver.num_threads = 1  # a task holds one CPU; Ray runs a task per CPU
        worker_solvers[digest] = solver
        while len(worker_solvers) > WORKER_SOLVERS_KEPT:
            worker_solvers.popitem(last=False)
    return solver


def solve_chunk(digest, blob, poses, q0, first_index, before=None):
    """The body of a task: the arrays of solve_batch on one chunk. `before`, if
    given, is called with first_index first (the tests kill a worker there)."""
    solver = worker_solver(digest, blob)
    if before is not None:
        before(first_index)
    result = solver.solve_batch(poses, q0, first_index=first_index)
    return {field: np.array(getattr(result, field)) for field in RESULT_FIELDS}


class RayPool:
    """A connection to a Ray cluster that solves chunks of targets.

    `address`: None starts a Ray instance on this machine for the job (or joins
    the one RAY_ADDRESS names), "auto" joins the cluster running on this
    machine, "HOST:PORT" joins that cluster's head. When the pool started Ray
    itself, close() stops it again.
    """

    def __init__(self, address=None, **init_options):
        self.ray = import_ray()
        self.owns_ray = not self.ray.is_initialized()
        if self.owns_ray:
            self.ray.init(
                address=address,
                include_dashboard=False,
                logging_level="error",
                log_to_driver=False,
                **init_options,
            )
        self.remote_chunk = self.ray.remote(num_cpus=1, max_retries=TASK_RETRIES)(solve_chunk)

    def cpus(self):
        """The CPUs of the cluster: the number of chunks solved at the same time."""
        return max(1, int(self.ray.cluster_resources().get("CPU", 1)))

    def solve(self, solver, chunks, before=None, window=None):
        """Solves each chunk (key, poses (N, 4, 4), q0, first_index) of the iterable
        `chunks`; yields (key, arrays) as chunks complete, in no fixed order, the
        arrays those of RESULT_FIELDS. At most `window` chunks (default: twice the
        cluster's CPUs) are in flight; an interrupted job cancels the rest."""
        blob = pickle.dumps(solver)
        digest = hashlib.sha256(blob).hexdigest()
        blob_ref = self.ray.put(blob)
        window = window or 2 * self.cpus()
        pending = {}
        chunks = iter(chunks)

        def submit():
            chunk = next(chunks, None)
            if chunk is not None:
                key, poses, q0, first_index = chunk
                ref = self.remote_chunk.remote(
                    digest, blob_ref, np.ascontiguousarray(poses), q0, first_index, before
                )
                pending[ref] = key

        try:
            for _ in range(window):
                submit()
            while pending:
                ready, _ = self.ray.wait(list(pending), num_returns=1)
                key = pending.pop(ready[0])
                yield key, self.result(ready[0])
                submit()
        finally:
            for ref in pending:
                self.ray.cancel(ref)

    def result(self, ref):
        try:
            return self.ray.get(ref)
        except self.ray.exceptions.RayError as error:
            raise RuntimeError(f"a Ray task failed after {TASK_RETRIES} retries: {error}") from None

    def close(self):
        if self.owns_ray and self.ray.is_initialized():
            self.ray.shutdown()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def solve_in_chunks(pool, solver, targets, guess, chunk_size, on_chunk):
    """The targets of an `ik --targets` or `bench` run, chunk by chunk on `pool`;
    `on_chunk(start, arrays)` receives each chunk's results as it completes."""

    def chunks():
        for start in range(0, len(targets), chunk_size):
            q0 = guess if guess.ndim == 1 else guess[start : start + chunk_size]
            yield start, targets[start : start + chunk_size], q0, start

    for start, arrays in pool.solve(solver, chunks()):
        on_chunk(start, arrays)
