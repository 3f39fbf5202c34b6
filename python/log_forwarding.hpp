#pragma once

// The library's log records as records of Python's `logging`, logger "yarvel".
//
// A record logged on a thread that holds the interpreter lock goes to Python at
// once. One logged on a thread without it (a worker of solve_batch or
// solve_path, or any thread while a call has released the lock) waits in a
// bounded queue until a thread that holds the lock emits it: the next record
// logged on such a thread, or forwardQueuedLogRecords(), which the bindings
// call as soon as they take the lock back. Queued records keep their order.
// A worker never waits for the lock, so no thread can deadlock on it.

#include <spdlog/common.h>

#include <cstdint>

/// Installs the forwarding sink as the library logger's only sink and sets the
/// library's level from the effective level of the Python logger "yarvel".
/// Called once, with the interpreter lock held, when the module is imported.
void installLogForwarding();

/// Emits, in order, the records that threads without the interpreter lock
/// left queued. Call with the lock held; cheap when nothing waits.
void forwardQueuedLogRecords();

/// Sets the library logger's level and the Python logger's to match it.
void setLogLevels(spdlog::level::level_enum level);

/// What the forwarding sink has seen since import (for the tests).
struct LogForwardingCounts {
  std::uint64_t received = 0;  ///< records that reached the sink
  std::uint64_t queued = 0;    ///< of those, records that waited for the lock
  std::uint64_t dropped = 0;   ///< records lost because the queue was full
};

LogForwardingCounts logForwardingCounts();
