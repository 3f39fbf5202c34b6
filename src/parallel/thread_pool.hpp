#pragma once

// The library's one way of sharing a job among threads: the rows of the job
// are handed out by a shared counter, a chunk at a time, to workers on the
// calling thread and on threads started for the job, all joined before it
// returns. Private to the library (the batch kinematics and the IK solvers' batches).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace yarvel::detail {

/// The rows [0, rows) of one job, handed out `chunk` at a time in order.
class RowCounter {
 public:
  RowCounter(std::size_t rows, std::size_t chunk)
      : rows_(rows), chunk_(std::max<std::size_t>(chunk, 1)) {}

  /// The next chunk [begin, end) (only the last one may be shorter than the
  /// chunk size); false once every row is handed out or the job is stopped.
  bool next(std::size_t& begin, std::size_t& end) {
    begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (begin >= rows_) return false;
    end = std::min(rows_, begin + chunk_);
    return true;
  }

  /// Hands out no more rows (the chunks already out are finished).
  void stop() { next_.store(rows_, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> next_{0};
  std::size_t rows_;
  std::size_t chunk_;
};

/// Runs `worker(counter)` on `threads` threads, the calling thread among them,
/// where `counter` hands out the rows [0, rows) `chunk` at a time: a worker
/// takes chunks (RowCounter::next) until none is left, so a thread that runs
/// faster takes more. A worker may set up per-thread state before its first
/// chunk. A thread that cannot be started leaves its rows to the others (the
/// calling thread's worker at least runs). Whatever a worker throws, on a
/// started thread or on the calling thread, stops the hand-out; every started
/// thread is joined, and the first exception is then rethrown on the calling
/// thread (the rows not handed out by then are not run).
template <typename Worker>
void runOnThreads(std::size_t rows, std::size_t chunk, std::size_t threads, const Worker& worker) {
  RowCounter counter(rows, chunk);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto guarded = [&]() noexcept {
    try {
      worker(counter);
    } catch (...) {
      counter.stop();
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  if (threads > 1) {
    // Reserved before any thread starts, so that starting them allocates nothing more.
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(guarded);
      } catch (...) {
        break;  // the threads running, the calling one among them, share the rows
      }
    }
  }
  guarded();
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace yarvel::detail
