// The library's thread pool (src/parallel/thread_pool.hpp): rows handed out by
// a shared counter, every thread joined, and an error on any thread, the
// calling one included, rethrown to the caller instead of ending the program.

#include "parallel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace yarvel {
namespace {

struct PoolCase {
  std::size_t rows;
  std::size_t chunk;
  std::size_t threads;
};

class ThreadPoolRows : public ::testing::TestWithParam<PoolCase> {};

// Every row is handed out exactly once, in chunks of the given size (only the
// last may be shorter), whatever the number of threads.
TEST_P(ThreadPoolRows, HandsOutEveryRowOnce) {
  const PoolCase& c = GetParam();
  std::vector<std::atomic<int>> visits(c.rows);
  std::atomic<int> short_chunks{0};
  detail::runOnThreads(c.rows, c.chunk, c.threads, [&](detail::RowCounter& counter) {
    std::size_t begin = 0;
    std::size_t end = 0;
    while (counter.next(begin, end)) {
      if (end - begin != c.chunk) {
        ++short_chunks;
        EXPECT_EQ(end, c.rows);
      }
      for (std::size_t k = begin; k < end; ++k) visits[k]++;
    }
  });
  for (std::size_t k = 0; k < c.rows; ++k) EXPECT_EQ(visits[k].load(), 1) << k;
  EXPECT_LE(short_chunks.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadPoolRows,
                         ::testing::Values(PoolCase{0, 4, 3}, PoolCase{1, 4, 3},
                                           PoolCase{1000, 8, 4}, PoolCase{1000, 1, 4},
                                           PoolCase{10, 4, 1}, PoolCase{3, 1, 8}),
                         [](const auto& info) {
                           const PoolCase& c = info.param;
                           return std::to_string(c.rows) + "rows_chunk" + std::to_string(c.chunk) +
                                  "_" + std::to_string(c.threads) + "threads";
                         });

enum class Thrower { Caller, Worker };

class ThreadPoolErrors : public ::testing::TestWithParam<Thrower> {};

// A worker that throws, on the calling thread or on a started one: every
// thread is still joined, the error reaches the caller, and no row runs twice.
// The other workers stop taking rows once it is thrown.
TEST_P(ThreadPoolErrors, JoinsEveryThreadAndRethrows) {
  constexpr std::size_t kRows = 1000;
  const std::thread::id caller = std::this_thread::get_id();
  const bool on_caller = GetParam() == Thrower::Caller;
  std::vector<std::atomic<int>> visits(kRows);
  std::atomic<int> workers{0};
  try {
    detail::runOnThreads(kRows, 8, 4, [&](detail::RowCounter& counter) {
      ++workers;
      if ((std::this_thread::get_id() == caller) == on_caller) {
        throw std::runtime_error("worker failed");
      }
      std::size_t begin = 0;
      std::size_t end = 0;
      while (counter.next(begin, end)) {
        for (std::size_t k = begin; k < end; ++k) visits[k]++;
      }
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "worker failed");
  }
  EXPECT_EQ(workers.load(), 4);
  for (std::size_t k = 0; k < kRows; ++k) EXPECT_LE(visits[k].load(), 1) << k;
}

INSTANTIATE_TEST_SUITE_P(OnEachThread, ThreadPoolErrors,
                         ::testing::Values(Thrower::Caller, Thrower::Worker), [](const auto& info) {
                           return info.param == Thrower::Caller ? "CallingThread" : "StartedThread";
                         });

// A chunk that throws stops the hand-out: rows after it may stay unvisited,
// but rows handed out before it ran (a single thread takes them in order).
TEST(ThreadPool, AChunksErrorStopsTheHandOut) {
  std::vector<int> visits(100, 0);
  EXPECT_THROW(detail::runOnThreads(100, 10, 1,
                                    [&](detail::RowCounter& counter) {
                                      std::size_t begin = 0;
                                      std::size_t end = 0;
                                      while (counter.next(begin, end)) {
                                        if (begin == 50) throw std::runtime_error("chunk failed");
                                        for (std::size_t k = begin; k < end; ++k) visits[k]++;
                                      }
                                    }),
               std::runtime_error);
  for (std::size_t k = 0; k < 100; ++k) EXPECT_EQ(visits[k], k < 50 ? 1 : 0) << k;
}

}  // namespace
}  // namespace yarvel
