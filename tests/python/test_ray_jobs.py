"""Jobs on a Ray cluster (yarvel._ray_jobs): the answers of the local run, whichever
worker solves a chunk, and a chunk whose worker dies is solved again.

The cluster takes seconds to start: these tests carry the `ray` marker, which the
quick test command leaves out and .ci/run runs."""

import functools
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import yarvel
from conftest import YARVEL, pose_of, robot_path
from yarvel import _ray_jobs, reachability

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.ray


@pytest.fixture(scope="module", autouse=True)
def cluster():
    # The workers cannot import this test module: its functions travel by value.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    ray.init(num_cpus=2, include_dashboard=False, logging_level="error", log_to_driver=False)
    yield
    ray.shutdown()


MAP_SETTINGS = {"resolution": 0.25, "orientations": 8, "max_attempts": 3, "bits": True}


def test_a_map_solved_on_ray_is_the_local_map(arm7, monkeypatch):
    monkeypatch.setattr(reachability, "CHUNK_TARGETS", 200)  # many chunks, both workers busy
    local = reachability.reachability_map(arm7, "tool", **MAP_SETTINGS)
    on_ray = reachability.reachability_map(arm7, "tool", ray_address="", **MAP_SETTINGS)
    np.testing.assert_array_equal(on_ray.bits, local.bits)
    np.testing.assert_array_equal(on_ray.index, local.index)
    assert ray.is_initialized()  # the job joined the cluster it found and left it running


def die_once(marker, doomed_index, first_index):
    """Ends the worker's process the first time it starts chunk `doomed_index`."""
    if first_index == doomed_index and not os.path.exists(marker):
        open(marker, "w").close()
        os._exit(1)


def test_the_chunk_of_a_worker_that_died_is_solved_again(arm7, tmp_path):
    fk = yarvel.ForwardKinematics(arm7, "tool")
    rng = np.random.default_rng(3)
    limits = yarvel.KinematicChain(arm7, "tool", "").get_joint_limits()
    targets = np.array(
        [fk.compute(q).as_matrix() for q in rng.uniform(limits[:, 0], limits[:, 1], (60, 7))]
    )
    solver = yarvel.RobustIKSolver(arm7, "tool", time_budget=0.0, max_attempts=20, random_seed=5)
    guess = np.zeros(7)
    chunks = [(start, targets[start : start + 20], guess, start) for start in (0, 20, 40)]
    marker = tmp_path / "died"
    pool = _ray_jobs.RayPool()
    results = dict(pool.solve(solver, chunks, before=functools.partial(die_once, str(marker), 20)))
    assert marker.exists()
    local = solver.solve_batch(targets, guess)
    for start in (0, 20, 40):
        for field in _ray_jobs.RESULT_FIELDS[:-1]:  # all but the time each target took
            np.testing.assert_array_equal(
                results[start][field], getattr(local, field)[start : start + 20]
            )


@pytest.mark.parametrize("seeds", [False, True])
def test_ik_targets_on_ray_writes_the_local_solutions(cli, tmp_path, monkeypatch, seeds):
    """With --seeds, each chunk gets its own rows of guesses (one attempt per target,
    so that each answer comes from its own guess)."""
    from yarvel.cli import ik as cli_ik

    monkeypatch.setattr(cli_ik, "BATCH_CHUNK", 7)
    rng = np.random.default_rng(4)
    configurations = rng.uniform(-1, 1, (30, 7))
    targets = np.array(
        [pose_of(robot_path("arm7.urdf"), "tool", q).as_matrix() for q in configurations]
    )
    np.save(tmp_path / "targets.npy", targets)
    np.save(tmp_path / "seeds.npy", configurations + 0.01)
    # fmt: off
    common = ["ik", "arm7", "--end", "tool", "--targets", tmp_path / "targets.npy",
              "--time-budget", "0", "--max-attempts", "1" if seeds else "30", "--random-seed", "2",
              *(["--seeds", tmp_path / "seeds.npy"] if seeds else [])]
    # fmt: on
    local = cli.run(*common, "--out", tmp_path / "local.csv", check_code=None)
    cli.run(*common, "--out", tmp_path / "ray.csv", "--ray", "auto", check_code=local.returncode)
    assert (tmp_path / "ray.csv").read_text() == (tmp_path / "local.csv").read_text()
    if seeds:  # the guesses chose the answers: one attempt from each, mostly solved
        rows = (tmp_path / "local.csv").read_text().splitlines()[1:]
        assert sum(",converged," in row for row in rows) >= 10


def test_reach_and_bench_run_on_ray(cli, tmp_path):
    args = ["reach", "planar2", "--end", "tip", "--position-only", "--resolution", "0.2"]
    cli.run(*args, "-o", tmp_path / "local.npz")
    cli.run(*args, "-o", tmp_path / "ray.npz", "--ray")
    assert (tmp_path / "ray.npz").read_bytes() == (tmp_path / "local.npz").read_bytes()
    bench = cli.run_json("bench", "arm7", "--end", "tool", "-n", "40", "--ray")
    result = bench["solvers"]["robust_ray"]
    assert result["cluster_cpus"] == 2 and result["success_rate"] > 0.9


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_the_readme_commands_start_a_cluster_on_loopback_that_yarvel_joins():
    """The README's commands: a token (Ray 2.61 refuses a head without one), a head
    bound to 127.0.0.1, a job joining it by address, the head stopped. The token
    lives in a home folder of the test's own, the head's files in a short temporary
    folder (Ray's socket paths must fit 107 bytes); the head runs with --block, so
    that ending that one process, which the test started, stops the cluster."""
    ray_command = str(pathlib.Path(sys.executable).with_name("ray"))
    home = tempfile.mkdtemp(prefix="yr")
    env = {**os.environ, "HOME": home}
    head = None
    try:
        subprocess.run(
            [ray_command, "get-auth-token", "--generate"],
            env=env,
            check=True,
            capture_output=True,
            timeout=60,
        )
        assert (pathlib.Path(home) / ".ray" / "auth_token").stat().st_size > 0
        port = free_port()
        # fmt: off
        head = subprocess.Popen([ray_command, "start", "--head", "--node-ip-address", "127.0.0.1",
                                 "--port", str(port), "--num-cpus", "1", "--include-dashboard",
                                 "false", "--temp-dir", os.path.join(home, "r"), "--block"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        # fmt: on
        # fmt: off
        job = [str(YARVEL), "reach", "planar2", "--end", "tip", "--position-only", "--resolution",
               "0.3", "--json", "--ray", f"127.0.0.1:{port}"]
        # fmt: on
        deadline = time.monotonic() + 90
        while True:  # the head takes a few seconds to listen
            process = subprocess.run(job, env=env, capture_output=True, text=True, timeout=120)
            if process.returncode == 0 or time.monotonic() > deadline or head.poll() is not None:
                break
            time.sleep(2)
        assert process.returncode == 0, process.stderr
        assert process.stderr == ""  # none of Ray's log lines on the command's standard error
        assert json.loads(process.stdout)["voxels_reached"] > 0
    finally:
        if head is not None:
            head.send_signal(signal.SIGTERM)
            try:
                head.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(head.pid, signal.SIGKILL)
                head.wait()
        shutil.rmtree(home, ignore_errors=True)


def test_the_first_run_on_a_machine_without_a_token_keeps_standard_error_clean():
    """Ray makes the token then, and said so in a C++ line on the command's standard error."""
    home = tempfile.mkdtemp(prefix="yr")
    try:
        # fmt: off
        process = subprocess.run([str(YARVEL), "reach", "planar2", "--end", "tip", "--position-only",
                                  "--resolution", "0.3", "--json", "--ray"],
                                 env={**os.environ, "HOME": home}, capture_output=True, text=True,
                                 timeout=300)
        # fmt: on
        assert process.returncode == 0, process.stderr
        assert process.stderr == ""
        assert json.loads(process.stdout)["voxels_reached"] > 0
    finally:
        shutil.rmtree(home, ignore_errors=True)
