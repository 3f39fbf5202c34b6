#!/usr/bin/env python3
"""Per-call cost of the Python bindings on the 7-joint example arm.

Times ForwardKinematics.compute, all link poses (the dict and, where the
package has it, the N x 4 x 4 array), JacobianCalculator.compute (both kinds)
and SQPIKSolver.solve from Python with timeit (the garbage collector off, as
timeit has it), and the very same calls from C++ in a small timing program
compiled against the libyarvel that ships with the installed package, so both
sides run one binary of the library. Each
figure is the median over many repetitions of a batch of calls, divided by
the batch size. The difference is what the binding layer adds per call:
argument conversion, the call dispatch, and building the result objects; the
ratio is the Python time over the C++ time. RobustIKSolver's calls are timed
twice, with the default 5 ms budget and with an attempt budget alone
(time_budget=0, max_attempts=50): a call of the second kind may run long and
so must watch for Ctrl-C, and that watch should cost next to nothing (compare
the two rows). The machine may be shared, so the
Python and the C++ timings alternate for a few rounds and each figure is the
lowest of its rounds.

Run it after `pip install .`:  .venv/bin/python benchmarks/python_bench.py
(--include-dir points the C++ timer at the headers of the installed package
when that package was built from another tree.)
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit

# NumPy's BLAS thread pool would spin beside the timed loop on a small machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _yarvel  # noqa: E402
import yarvel  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[1]
ARM7 = str(REPO / "robots" / "arm7.urdf")
END_LINK = "tool"

# A fixed problem, so that every call does the same work on both sides: a
# well-conditioned goal configuration and a start 0.1 rad away from it. The
# solve that starts at the goal converges at once, so nearly all its time is
# the call itself: the clearest view of the binding cost of solve().
Q = np.array([0.3, -0.4, 0.5, 1.2, -0.6, 1.4, 0.7])
Q_GOAL = np.array([0.2, 0.3, -0.2, 1.6, 0.4, 1.9, -0.5])
GUESS = Q_GOAL + 0.1

CPP_TIMER = r"""
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "yarvel/yarvel.hpp"

template <typename Call>
double medianNanosecondsPerCall(int repetitions, int batch, Call&& call) {
  std::vector<double> samples;
  for (int r = 0; r < repetitions; ++r) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) call();
    const auto end = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::nano>(end - begin).count() / batch);
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

Eigen::VectorXd readVector(char** argv, int first) {
  Eigen::VectorXd v(7);
  for (int i = 0; i < 7; ++i) v[i] = std::strtod(argv[first + i], nullptr);
  return v;
}

int main(int argc, char** argv) {
  if (argc != 4 + 21) return 2;
  yarvel::getLogger()->set_level(spdlog::level::err);
  const auto robot = yarvel::URDFParser().parseFile(argv[1]);
  const int repetitions = std::atoi(argv[2]);
  const int batch = std::atoi(argv[3]);
  const Eigen::VectorXd q = readVector(argv, 4), goal = readVector(argv, 11),
                        guess = readVector(argv, 18);

  const yarvel::ForwardKinematics fk(robot, "tool", "");
  const yarvel::JacobianCalculator jacobian(robot, "tool", "");
  yarvel::SQPIKSolver solver(robot, "tool");
  const yarvel::Transform target = fk.compute(goal);
  volatile double sink = 0.0;

  std::printf("fk %.1f\n", medianNanosecondsPerCall(repetitions, batch, [&] {
    sink = fk.compute(q).translation()[0];
  }));
  std::printf("all_links %.1f\n", medianNanosecondsPerCall(repetitions, batch, [&] {
    sink = fk.computeAllLinkTransforms(q).size();
  }));
#ifdef WITH_FLAT_POSES
  std::vector<yarvel::Transform> poses;
  std::printf("all_link_matrices %.1f\n", medianNanosecondsPerCall(repetitions, batch, [&] {
    fk.computeAllLinkPoses(q, poses);
    sink = poses.back().translation()[0];
  }));
#endif
  std::printf("jacobian_analytic %.1f\n", medianNanosecondsPerCall(repetitions, batch, [&] {
    sink = jacobian.compute(q, yarvel::JacobianType::Analytic)(0, 0);
  }));
  std::printf("jacobian_geometric %.1f\n", medianNanosecondsPerCall(repetitions, batch, [&] {
    sink = jacobian.compute(q, yarvel::JacobianType::Geometric)(0, 0);
  }));
  Eigen::VectorXd solution;
  yarvel::SolverStatus status;
  std::printf("ik %.1f\n", medianNanosecondsPerCall(repetitions, batch / 10 + 1, [&] {
    status = solver.solve(target, guess, solution);
    sink = solution[0];
  }));
  const yarvel::SolverStatus iterated = status;
  std::printf("ik_at_goal %.1f\n", medianNanosecondsPerCall(repetitions, batch, [&] {
    status = solver.solve(target, goal, solution);
    sink = solution[0];
  }));
  std::printf("ik_iterations %zu\n", iterated.iterations);
  return iterated.converged && status.converged ? 0 : 3;
}
"""


def median_ns_per_call(statement, names, repetitions, batch):
    """Median time of `statement` (Python source using `names`) per execution.

    timeit runs the statement in a compiled loop, so the figure holds the call
    as a user writes it and not the cost of a wrapper function around it.
    """
    timer = timeit.Timer(statement, globals=names)
    samples = [timer.timeit(number=batch) / batch * 1e9 for _ in range(repetitions)]
    return statistics.median(samples)


def time_python(repetitions, batch):
    if hasattr(yarvel, "set_log_level"):
        yarvel.set_log_level("error")
    robot = yarvel.Robot.from_urdf_file(ARM7)
    fk = yarvel.ForwardKinematics(robot, END_LINK)
    solver = yarvel.SQPIKSolver(robot, END_LINK)
    robust = yarvel.RobustIKSolver(robot, END_LINK)
    # The attempt-only budget of reproducible runs: its calls may run long, so
    # Ctrl-C must be able to stop them, at no cost the 5 ms calls do not pay.
    by_attempts = yarvel.RobustIKSolver(robot, END_LINK)
    by_attempts.time_budget = 0.0
    by_attempts.max_attempts = 50
    names = {
        "fk": fk,
        "jacobian": yarvel.JacobianCalculator(robot, END_LINK),
        "solver": solver,
        "robust": robust,
        "by_attempts": by_attempts,
        "target": fk.compute(Q_GOAL),
        "TARGETS": fk.compute(Q_GOAL).as_matrix()[np.newaxis],
        "yarvel": yarvel,
        "Q": Q,
        "Q_GOAL": Q_GOAL,
        "GUESS": GUESS,
    }
    result = solver.solve(names["target"], GUESS)
    if not result.status.converged:
        sys.exit("the benchmark IK problem did not converge: " + repr(result.status))
    statements = {
        "fk": ("fk.compute(Q)", batch),
        "all_links": ("fk.compute_all_link_transforms(Q)", batch),
        "jacobian_analytic": ("jacobian.compute(Q, yarvel.Analytic)", batch),
        "jacobian_geometric": ("jacobian.compute(Q, yarvel.Geometric)", batch),
        "ik": ("solver.solve(target, GUESS)", batch // 10 + 1),
        "ik_at_goal": ("solver.solve(target, Q_GOAL)", batch),
        # The robust solver's calls (no C++ counterpart in the timer): from the
        # goal, nearly all of a call is the binding's own work.
        "robust_at_goal": ("robust.solve(target, Q_GOAL)", batch),
        "batch_of_one": ("robust.solve_batch(TARGETS, Q_GOAL)", batch // 10 + 1),
        "robust_attempts_at_goal": ("by_attempts.solve(target, Q_GOAL)", batch),
        "batch_attempts_of_one": ("by_attempts.solve_batch(TARGETS, Q_GOAL)", batch // 10 + 1),
    }
    if hasattr(fk, "compute_all_link_matrices"):
        statements["all_link_matrices"] = ("fk.compute_all_link_matrices(Q)", batch)
    figures = {
        name: median_ns_per_call(statement, names, repetitions, calls)
        for name, (statement, calls) in statements.items()
    }
    figures["ik_iterations"] = result.status.iterations
    return figures


def installed_library():
    directory = pathlib.Path(_yarvel.__file__).parent
    candidates = sorted(directory.glob("libyarvel.so*"))
    return candidates[0] if candidates else None


def build_cpp_timer(scratch, include_dir):
    """Compiles the C++ timer into `scratch`; returns its path, or None when it cannot."""
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    library = installed_library()
    if compiler is None or library is None:
        return None
    source = pathlib.Path(scratch) / "timer.cpp"
    program = pathlib.Path(scratch) / "timer"
    source.write_text(CPP_TIMER)
    # fmt: off
    command = [compiler, "-std=c++17", "-O2", "-DNDEBUG", str(source), "-o", str(program),
               "-I" + str(include_dir), "-I/usr/include/eigen3",
               "-DSPDLOG_FMT_EXTERNAL", "-DSPDLOG_COMPILED_LIB", "-DSPDLOG_SHARED_LIB",
               str(library), "-Wl,-rpath," + str(library.parent), "-lspdlog", "-lfmt"]
    # fmt: on
    if hasattr(yarvel.ForwardKinematics, "compute_all_link_matrices"):
        command.append("-DWITH_FLAT_POSES")
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        print("C++ timer did not build:\n" + built.stderr[-2000:], file=sys.stderr)
        return None
    return program


def time_cpp(program, repetitions, batch):
    """Runs the C++ timer; returns None when it fails."""
    arguments = [ARM7, str(repetitions), str(batch)]
    arguments += [repr(float(v)) for v in np.concatenate([Q, Q_GOAL, GUESS])]
    ran = subprocess.run([str(program)] + arguments, capture_output=True, text=True)
    if ran.returncode != 0:
        print("C++ timer failed:\n" + ran.stdout + ran.stderr, file=sys.stderr)
        return None
    figures = {}
    for line in ran.stdout.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    return figures


def lowest(figures, new_figures):
    """Keeps in `figures` the lowest value of each figure seen so far."""
    for name, value in new_figures.items():
        figures[name] = min(value, figures.get(name, value))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=201)
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--include-dir", default=str(REPO / "include"))
    args = parser.parse_args()

    python, cpp = {}, {}
    with tempfile.TemporaryDirectory() as scratch:
        program = build_cpp_timer(scratch, args.include_dir)
        for _ in range(args.rounds):
            lowest(python, time_python(args.repetitions, args.batch))
            if program is not None and cpp is not None:
                cpp_round = time_cpp(program, args.repetitions, args.batch)
                cpp = None if cpp_round is None else lowest(cpp, cpp_round)
    if program is None:
        cpp = None
    print(
        f"yarvel {yarvel.__version__}, arm7 ({END_LINK}), median of {args.repetitions} "
        f"batches, lowest of {args.rounds} rounds, ns per call"
    )
    print(f"{'call':<42}{'Python':>10}{'C++':>10}{'binding':>10}{'ratio':>8}")
    rows = [
        ("ForwardKinematics.compute", "fk"),
        ("compute_all_link_transforms (dict)", "all_links"),
        ("compute_all_link_matrices (N x 4 x 4)", "all_link_matrices"),
        ("JacobianCalculator.compute (Analytic)", "jacobian_analytic"),
        ("JacobianCalculator.compute (Geometric)", "jacobian_geometric"),
        (f"SQPIKSolver.solve ({python['ik_iterations']} iterations)", "ik"),
        ("SQPIKSolver.solve (starting at the goal)", "ik_at_goal"),
        ("RobustIKSolver.solve (starting at the goal)", "robust_at_goal"),
        ("RobustIKSolver.solve_batch (1 pose, at goal)", "batch_of_one"),
        ("  the same, time_budget=0, max_attempts=50:", None),
        ("RobustIKSolver.solve (starting at the goal)", "robust_attempts_at_goal"),
        ("RobustIKSolver.solve_batch (1 pose, at goal)", "batch_attempts_of_one"),
    ]
    for label, key in rows:
        if key is None:
            print(label)
            continue
        if key not in python:
            continue
        line = f"{label:<42}{python[key]:>10.0f}"
        if cpp is not None and key in cpp:
            line += f"{cpp[key]:>10.0f}{python[key] - cpp[key]:>10.0f}"
            line += f"{python[key] / cpp[key]:>8.2f}"
        print(line)
    if cpp is None:
        print("(no C++ figures: a C++ compiler and the installed libyarvel are needed)")


if __name__ == "__main__":
    main()
