#pragma once

// Ctrl-C during a long call that runs without the interpreter lock.
//
// A signal handler only sets a flag that the interpreter acts on when it runs
// Python code again, so a long solve would hold Ctrl-C until it ends. yarvel
// puts a SIGINT handler of its own in front of the interpreter's, once (and
// again whenever the interpreter's handler has been set anew): it raises a
// process-wide flag, then hands the signal on. A long call from the main thread
// gives its solver that flag as cancel token, so the search stops at its next
// check; the call then lets the interpreter act on the signal, which raises
// KeyboardInterrupt. That costs a system call and a few comparisons per call,
// not a thread. Where Ctrl-C does not simply raise KeyboardInterrupt (a Python
// handler of the user's), the call runs on a thread of its own instead, while
// the calling thread waits without the lock in short slices and runs the
// handlers between them; when one raises, the work is cancelled and joined.

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "yarvel/robust_ik_solver.hpp"

namespace nb = nanobind;

/// How long the calling thread waits for the work between two signal checks.
constexpr std::chrono::milliseconds kSignalCheckInterval{20};

/// Work whose time budgets end it within this many seconds ends soon enough on
/// its own (the interrupt is raised when it returns): it runs with no token.
constexpr double kLongestUninterruptibleWork = 0.1;

/// The longest `searches` searches of `solver` take by their time budget;
/// infinity when only the attempt budget ends them.
double longestWork(const yarvel::RobustIKSolver& solver, std::size_t searches);

/// Raised by the module's SIGINT handler; never freed, as a signal may come at any time.
const yarvel::CancelToken& interruptFlag();

/// Whether the module's handler is SIGINT's handler now: puts it in front of
/// the current handler when that is a function; false when SIGINT is ignored or
/// kills the process (nothing to hand on to).
bool watchingInterrupts();

/// What Ctrl-C does on the calling thread.
enum class CtrlC {
  Nothing,            ///< no handler runs on this thread, or SIGINT is ignored or kills
  KeyboardInterrupt,  ///< the interpreter's own handler raises it: onInterrupt can stand in front
  RunsPythonHandler,  ///< a handler of the program's own, which may or may not raise
};

/// Only the main thread runs Python's signal handlers.
CtrlC ctrlCHere();

/// Gives `solver` `token` for one call and puts its own back after it.
class CallToken {
 public:
  CallToken(yarvel::RobustIKSolver& solver, yarvel::CancelToken token)
      : solver_(solver), saved_(solver.getCancelToken()), token_(std::move(token)) {
    solver_.setCancelToken(token_);
  }
  ~CallToken() { solver_.setCancelToken(saved_); }
  CallToken(const CallToken&) = delete;
  CallToken& operator=(const CallToken&) = delete;

 private:
  yarvel::RobustIKSolver& solver_;
  yarvel::CancelToken saved_;
  yarvel::CancelToken token_;
};

/// Runs `work` (which must not touch Python) on the calling thread without the
/// lock, `solver`'s search cancelled by Ctrl-C through interruptFlag.
template <typename Work>
auto runCancelledByInterrupt(yarvel::RobustIKSolver& solver, Work work) -> decltype(work()) {
  const CallToken call(solver, interruptFlag());
  interruptFlag()->store(false);
  // A Ctrl-C that came before the flag was cleared.
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  auto result = [&] {
    const nb::gil_scoped_release release;
    return work();
  }();
  if (interruptFlag()->load() && PyErr_CheckSignals() != 0) throw nb::python_error();
  return result;
}

/// Runs `work` (which must not touch Python) on a thread of its own while the
/// calling thread runs the signal handlers every kSignalCheckInterval; when
/// one raises, `solver`'s search is cancelled, joined, and the error raised.
template <typename Work>
auto runBesideSignalHandlers(yarvel::RobustIKSolver& solver, Work work) -> decltype(work()) {
  const yarvel::CancelToken token = std::make_shared<std::atomic<bool>>(false);
  const CallToken call(solver, token);
  using Result = decltype(work());
  std::packaged_task<Result()> task(std::move(work));
  std::future<Result> done = task.get_future();
  bool interrupted = false;
  {
    nb::gil_scoped_release release;
    std::thread worker(std::move(task));
    while (done.wait_for(kSignalCheckInterval) != std::future_status::ready) {
      const nb::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        token->store(true);
        break;
      }
    }
    worker.join();
  }
  if (interrupted) throw nb::python_error();
  return done.get();
}

/// Runs `work` (which must not touch Python and searches with `solver`, for at
/// most `longest` seconds by its time budgets, see longestWork) without the
/// lock and returns its result, stopped by Ctrl-C when it may run long.
template <typename Work>
auto runInterruptibly(yarvel::RobustIKSolver& solver, double longest, Work work)
    -> decltype(work()) {
  const CtrlC ctrl_c = longest <= kLongestUninterruptibleWork ? CtrlC::Nothing : ctrlCHere();
  if (ctrl_c == CtrlC::KeyboardInterrupt && watchingInterrupts()) {
    return runCancelledByInterrupt(solver, std::move(work));
  }
  if (ctrl_c == CtrlC::RunsPythonHandler) return runBesideSignalHandlers(solver, std::move(work));
  // Short work ends by itself soon enough; otherwise no handler would run.
  const nb::gil_scoped_release release;
  return work();
}
