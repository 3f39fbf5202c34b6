#!/usr/bin/env python3
"""The viewer on the panda with its meshes: start-up time and handle updates per second.

Starts `yarvel view` on example-robot-data's panda (its DAE meshes, about 10 MB) as
a separate process, the way a user does, and measures:

- start-up: from starting the process to the address printed (the server listens;
  the meshes are read after it), to the whole scene received by a page (a headless
  page client: every mesh sent), and, with --browser, to the first frame drawing the
  robot in headless Chromium (software WebGL: an upper bound of what a browser with
  a GPU shows), the browser started when the address is printed;
- following the handle: a page client drags the handle along a smooth path of end
  poses, one move at a time, each sent when the arm's update for the previous one
  has arrived: IK (RobustIKSolver, distance mode) plus the scene update, round trip
  over the websocket. Reports updates per second and the latency per move.

The panda comes from the corpus venv that scripts/corpus_check.sh makes
(build/corpus-venv); --share points at another folder holding example-robot-data.

    .venv/bin/python benchmarks/view_bench.py [--browser] [--moves 300] [--starts 3]
"""

import argparse
import glob
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import yarvel
from yarvel.viewer import _remote

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import view_browser_check as browser_check  # noqa: E402

PANDA = "example-robot-data/robots/panda_description/urdf/panda.urdf"
END = "panda_hand"
# A bent, well-conditioned start; the drag sweeps the joints around it.
Q_START = np.array([0.0, -0.4, 0.0, -2.0, 0.0, 1.6, 0.8])
# fmt: off
TARGETS = {"start-up to address": 3.0, "start-up to scene received": 3.0,
           "start-up to first frame in Chromium": 3.0}
# fmt: on

UPDATES_TARGET = 30.0
# A draw call of this many indices is a piece of the panda's meshes, not the grid or
# the handle: the first one marks the first frame with the robot.
PANDA_MESH_INDICES = 3000


def default_share():
    pattern = "build/corpus-venv/lib/python3*/site-packages/cmeel.prefix/share"
    found = sorted(glob.glob(str(REPO / pattern)))
    return found[0] if found else None


def start_viewer(share, port):
    # fmt: off
    command = [str(pathlib.Path(sys.executable).parent / "yarvel"), "view",
               str(pathlib.Path(share) / PANDA), "--end", END, "--package-dir", share,
               "--q", *map(str, Q_START), "--port", str(port)]
    # fmt: on
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(process):
    process.send_signal(signal.SIGINT)
    try:
        process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()


def time_start(share, with_browser):
    """Seconds from starting the process to each stage; the process, still running."""
    port = browser_check.free_port()
    start, started_at = time.monotonic(), time.time()
    process = start_viewer(share, port)
    browser_check.wait_for_line(process.stdout, "(Ctrl-C to stop)", 60)
    times = {"start-up to address": time.monotonic() - start}
    url = f"http://127.0.0.1:{port}"
    if with_browser:
        with tempfile.TemporaryDirectory() as profile:
            chromium = browser_check.find_chromium()
            launched_at = time.time()
            browser = browser_check.DevTools(
                chromium, browser_check.free_port(), profile, url, big_draw=PANDA_MESH_INDICES
            )
            try:
                drawn_at = browser.first_big_draw(120)
                if drawn_at is not None:
                    times["start-up to first frame in Chromium"] = drawn_at - started_at
                    times["  of which Chromium's launch to frame"] = drawn_at - launched_at
            finally:
                browser.close()
    page = _remote.PageClient(url)
    # The handle is added after every link's meshes: the scene is complete with it.
    page.wait_for(lambda message: message.get("type") == "TransformControlsMessage", 120)
    if not with_browser:
        times["start-up to scene received"] = time.monotonic() - start
    return times, process, page


def drag_path(moves):
    """End poses of a smooth joint path: about 1 mm and 0.5 degree a move, as a drag."""
    fk = yarvel.ForwardKinematics(yarvel.load_robot(PANDA_FILE), END)
    phase = np.linspace(0, 2 * np.pi, moves)
    amplitude = np.array([0.6, 0.3, 0.4, 0.3, 0.5, 0.3, 0.6])
    return [fk.compute(Q_START + amplitude * np.sin(p + np.arange(7))) for p in phase]


def follow(page, targets):
    latencies = []
    for target in targets:
        position, (x, y, z, w) = target.as_position_quaternion()
        page.drag("/target", position, (w, x, y, z))
        latencies.append(page.wait_for(_remote.moved(f"/robot/{END}")))
    return latencies


def main():
    global PANDA_FILE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--share",
        default=default_share(),
        help="folder holding example-robot-data (default: the corpus venv's)",
    )
    parser.add_argument(
        "--browser", action="store_true", help="also time the first frame in headless Chromium"
    )
    parser.add_argument("--moves", type=int, default=300)
    parser.add_argument("--starts", type=int, default=3)
    args = parser.parse_args()
    if args.share is None:
        sys.exit("view_bench: no example-robot-data; run scripts/corpus_check.sh or give --share")
    PANDA_FILE = str(pathlib.Path(args.share) / PANDA)
    targets = drag_path(args.moves)

    stages = {}
    for round_index in range(args.starts):
        # The first start reads the meshes from disk; the page and browser come in turns.
        for with_browser in (False, True) if args.browser else (False,):
            times, process, page = time_start(args.share, with_browser)
            try:
                for stage, seconds in times.items():
                    stages.setdefault(stage, []).append(seconds)
                if round_index == 0 and not with_browser:
                    follow(page, targets[:20])  # warm up
                    latencies = follow(page, targets)
            finally:
                page.close()
                stop(process)

    print(f"yarvel view on the panda with meshes ({PANDA_FILE})")
    for stage, seconds in stages.items():
        runs = ", ".join(f"{s:.2f}" for s in seconds)
        target = f"; target <= {TARGETS[stage]:.0f} s" if stage in TARGETS else ""
        print(f"  {stage:38s} median {statistics.median(seconds):6.2f} s  (runs: {runs}{target})")
    total = sum(latencies)
    print(
        f"  handle moves followed                  {len(latencies)} in {total:.2f} s: "
        f"{len(latencies) / total:.1f} updates/s (target >= {UPDATES_TARGET:.0f})"
    )
    median, p95 = statistics.median(latencies), float(np.percentile(latencies, 95))
    print(
        f"  latency per move                       median {1000 * median:.1f} ms, "
        f"95th percentile {1000 * p95:.1f} ms"
    )


if __name__ == "__main__":
    main()
