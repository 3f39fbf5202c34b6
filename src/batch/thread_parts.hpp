#pragma once

// The split of a batch among threads, private to yarvel::batch.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace yarvel::batch {

// Runs work(begin, end) over [0, rows) in `threads` parts, the calling thread
// taking the first. Parts are whole multiples of `lanes` (the widest vector),
// so that only the last part has a partial block. A thread that cannot be
// started leaves its part to the calling thread. Every started thread is
// joined whatever throws, on the calling thread or on a worker; the first
// exception is then rethrown (the other parts may or may not have run).
template <typename Work>
void runInParts(std::size_t rows, unsigned threads, std::size_t lanes, const Work& work) {
  if (threads <= 1) {
    work(std::size_t{0}, rows);
    return;
  }
  const std::size_t part = (rows / threads + lanes - 1) / lanes * lanes;
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto guarded = [&](std::size_t begin, std::size_t end) noexcept {
    try {
      work(begin, end);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  // Reserved before any thread starts, so that nothing below allocates for them.
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // those the calling thread runs
  parts.reserve(threads);
  parts.emplace_back(0, std::min(rows, part));
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(rows, t * part);
    const std::size_t end = t + 1 == threads ? rows : std::min(rows, begin + part);
    if (begin >= end) continue;
    try {
      pool.emplace_back(guarded, begin, end);
    } catch (...) {
      parts.emplace_back(begin, end);
    }
  }
  for (const auto& [begin, end] : parts) guarded(begin, end);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace yarvel::batch
