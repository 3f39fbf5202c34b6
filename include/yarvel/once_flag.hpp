#pragma once

#include <atomic>

namespace yarvel {
namespace detail {

/// A flag that lets one log line through per owning object, safely from
/// several threads; copies start from the state of the original, so the owner
/// stays copyable and a copy does not repeat a warning the original gave.
class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag& other) : done_(other.done_.load(std::memory_order_relaxed)) {}
  OnceFlag& operator=(const OnceFlag& other) {
    done_.store(other.done_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  /// True on the first call only.
  bool first() const { return !done_.exchange(true, std::memory_order_relaxed); }

 private:
  mutable std::atomic<bool> done_{false};
};

}  // namespace detail
}  // namespace yarvel
