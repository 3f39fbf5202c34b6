#include "log_forwarding.hpp"

#include <nanobind/nanobind.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "yarvel/logger.hpp"

namespace nb = nanobind;

namespace {

// Records that wait for the interpreter lock; past this many, further ones are
// counted and dropped. A batch at debug level logs a few records per attempt,
// so this holds a few thousand solves' worth.
constexpr std::size_t kQueueCapacity = 10000;

constexpr int kPythonWarning = 30;

int pythonLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return 5;
    case spdlog::level::debug:
      return 10;
    case spdlog::level::info:
      return 20;
    case spdlog::level::warn:
      return kPythonWarning;
    case spdlog::level::err:
      return 40;
    case spdlog::level::critical:
      return 50;
    default:
      return 60;  // off: above CRITICAL, so that the Python logger passes nothing either
  }
}

/// The lowest library level whose records a Python logger at `python_level` takes.
spdlog::level::level_enum libraryLevelFor(int python_level) {
  for (const auto level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                           spdlog::level::warn, spdlog::level::err, spdlog::level::critical}) {
    if (pythonLevel(level) >= python_level) return level;
  }
  return spdlog::level::off;
}

struct Record {
  int level = 0;  // Python's number
  std::string message;
};

// Allocated once and never freed: worker threads may still log while the
// program's static objects are being destroyed, and the Python objects must not
// be released after the interpreter has gone.
struct Forwarder {
  // logging.getLogger("yarvel") and its bound `log`; null once the interpreter
  // has started to exit. Written with the interpreter lock and the mutex held.
  PyObject* logger = nullptr;
  PyObject* log_method = nullptr;

  std::mutex mutex;
  std::deque<Record> queue;          // guarded by mutex
  std::size_t unreported = 0;        // dropped records not yet reported; guarded by mutex
  bool emitting = false;             // a lock-holding thread is emitting; guarded by mutex
  std::atomic<bool> pending{false};  // queue or unreported non-empty

  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> dropped{0};
};

Forwarder& forwarder() {
  static Forwarder* const instance = new Forwarder();
  return *instance;
}

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

/// logger.log(level, message) with the lock held. A failure inside `logging`
/// (its handlers report their own) is reported as unraisable: it cannot travel
/// back through the C++ code that logged. An exception that was already set
/// when the library logged stays set.
void emit(int level, const std::string& message) noexcept {
  // Its own reference: a handler may let another thread run the exit hook
  // that releases the forwarder's.
  PyObject* const log_method = forwarder().log_method;
  if (log_method == nullptr) return;
  Py_INCREF(log_method);
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* already_raised = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
#endif
  PyObject* level_object = PyLong_FromLong(level);
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (level_object != nullptr && text != nullptr) {
    Py_XDECREF(PyObject_CallFunctionObjArgs(log_method, level_object, text, nullptr));
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(log_method);
  Py_XDECREF(text);
  Py_XDECREF(level_object);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(already_raised);
#else
  PyErr_Restore(type, value, traceback);
#endif
  Py_DECREF(log_method);
}

/// Emits queued records until the queue is empty, on a thread that holds the
/// lock and has set `emitting`. Python code run by a handler may log again or
/// let another thread take the lock; their records join the queue and this
/// loop emits them in turn, so records keep one order and nothing recurses.
void emitQueue() {
  Forwarder& state = forwarder();
  for (;;) {
    Record record;
    std::size_t lost = 0;
    {
      const std::lock_guard<std::mutex> lock(state.mutex);
      if (state.logger == nullptr || interpreterFinalizing()) {
        state.queue.clear();
        state.unreported = 0;
      }
      if (!state.queue.empty()) {
        record = std::move(state.queue.front());
        state.queue.pop_front();
      } else if (state.unreported > 0) {
        lost = std::exchange(state.unreported, 0);
      } else {
        state.emitting = false;
        state.pending.store(false, std::memory_order_relaxed);
        return;
      }
    }
    if (lost > 0) {
      emit(kPythonWarning, std::to_string(lost) +
                               " log records of the library were dropped: threads without the "
                               "interpreter lock logged more than " +
                               std::to_string(kQueueCapacity) + " records before Python took them");
    } else {
      emit(record.level, record.message);
    }
  }
}

/// At interpreter exit, before the modules are torn down: the logger holds the
/// application's handlers, and through their code its module's globals; held
/// past this point it would keep those alive through the teardown. Records
/// logged from now on are dropped.
void closeLogForwarding() {
  Forwarder& state = forwarder();
  PyObject* logger = nullptr;
  PyObject* log_method = nullptr;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    logger = std::exchange(state.logger, nullptr);
    log_method = std::exchange(state.log_method, nullptr);
    state.queue.clear();
    state.unreported = 0;
  }
  Py_XDECREF(log_method);
  Py_XDECREF(logger);
}

/// Sets `emitting` and returns true when this thread should emit the queue.
bool claimEmitting(Forwarder& state) {
  if (state.emitting) return false;
  state.emitting = true;
  return true;
}

class PythonLoggingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    Forwarder& state = forwarder();
    state.received.fetch_add(1, std::memory_order_relaxed);
    // Once the interpreter exits, no thread may touch Python: records are dropped.
    if (Py_IsInitialized() == 0) return;
    const bool holds_lock = PyGILState_Check() != 0;
    {
      const std::lock_guard<std::mutex> lock(state.mutex);
      if (!holds_lock) {
        if (state.queue.size() < kQueueCapacity) {
          state.queue.push_back(
              {pythonLevel(msg.level), std::string(msg.payload.begin(), msg.payload.end())});
          state.queued.fetch_add(1, std::memory_order_relaxed);
        } else {
          ++state.unreported;
          state.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        state.pending.store(true, std::memory_order_release);
        return;
      }
      // With the lock: behind whatever waits, emitted here unless this thread
      // or another is emitting already (then that loop takes it).
      state.queue.push_back(
          {pythonLevel(msg.level), std::string(msg.payload.begin(), msg.payload.end())});
      state.pending.store(true, std::memory_order_relaxed);
      if (!claimEmitting(state)) return;
    }
    emitQueue();
  }

  // Records go to Python as the bare message; `logging` formats them.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

}  // namespace

void installLogForwarding() {
  Forwarder& state = forwarder();
  nb::object logger = nb::module_::import_("logging").attr("getLogger")("yarvel");
  nb::object log_method = logger.attr("log");
  const int effective = nb::cast<int>(logger.attr("getEffectiveLevel")());
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&closeLogForwarding));
  // Never released by a destructor: at static destruction the interpreter is gone.
  state.logger = logger.release().ptr();
  state.log_method = log_method.release().ptr();
  yarvel::getLogger()->set_level(libraryLevelFor(effective));
  yarvel::setLogSink(std::make_shared<PythonLoggingSink>());
}

void forwardQueuedLogRecords() {
  Forwarder& state = forwarder();
  if (!state.pending.load(std::memory_order_acquire)) return;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!claimEmitting(state)) return;
  }
  emitQueue();
}

void setLogLevels(spdlog::level::level_enum level) {
  nb::module_::import_("logging").attr("getLogger")("yarvel").attr("setLevel")(pythonLevel(level));
  yarvel::getLogger()->set_level(level);
}

LogForwardingCounts logForwardingCounts() {
  const Forwarder& state = forwarder();
  return {state.received.load(), state.queued.load(), state.dropped.load()};
}
