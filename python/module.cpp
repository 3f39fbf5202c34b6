// Entry point of the _yarvel extension module.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <spdlog/common.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bindings.hpp"
#include "log_forwarding.hpp"
#include "yarvel/logger.hpp"

namespace {

// spdlog's own level words, in level order (trace = 0 ... off = 6).
constexpr spdlog::level::level_enum kLevels[] = {
    spdlog::level::trace, spdlog::level::debug,    spdlog::level::info, spdlog::level::warn,
    spdlog::level::err,   spdlog::level::critical, spdlog::level::off};

// The name is copied by its length, since a string view need not end in a null character.
std::string levelName(spdlog::level::level_enum level) {
  const auto name = spdlog::level::to_string_view(level);
  return std::string(name.data(), name.size());
}

// spdlog::level::from_str maps every unknown word to "off", which would turn a
// typo into silence; here an unknown word is an error. The short spellings
// "warn" and "err" are accepted as spdlog accepts them.
spdlog::level::level_enum levelFromName(std::string name) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The loop below compares with spdlog's full words, "warning" and "error", so the short
  // spellings have to be caught before it.
  if (name == "warn") return spdlog::level::warn;
  if (name == "err") return spdlog::level::err;
  std::string known;
  for (const auto level : kLevels) {
    if (levelName(level) == name) return level;
    // The list grows while the search runs and is complete only when no level matched, which is
    // the one case that uses it: "trace, debug, info" and so on.
    known += (known.empty() ? "" : ", ") + levelName(level);
  }
  // nanobind turns std::invalid_argument into Python's ValueError. The message shows the word in
  // lower case, as it was compared.
  throw std::invalid_argument("unknown log level '" + name + "'; expected one of " + known);
}

}  // namespace

NB_MODULE(_yarvel, m) {
  m.doc() = "Python bindings for yarvel robotics library";
  m.attr("__version__") = YARVEL_VERSION;

  // Before anything can log: from here on the library's records go to Python's logging.
  installLogForwarding();
  // The word is parsed before setLogLevels runs, so an unknown one throws with both levels
  // unchanged.
  m.def(
      "set_log_level", [](const std::string& name) { setLogLevels(levelFromName(name)); },
      nb::arg("name"),
      "Set the level of the library's log records, both the library's own and the Python\n"
      "logger \"yarvel\"'s (``logging.getLogger(\"yarvel\").setLevel``), so that records at the\n"
      "level and above reach that logger and those below cost nothing.\n\n"
      "``name`` is an spdlog level word: trace, debug, info, warning, error, critical or off\n"
      "(case-insensitive; warn and err are accepted too). They map to Python's levels as\n"
      "trace -> 5, debug -> DEBUG, info -> INFO, warning -> WARNING, error -> ERROR,\n"
      "critical -> CRITICAL and off -> above CRITICAL. The change holds for the process.\n"
      "Raises ValueError for any other word.\n\n"
      "The library writes nothing to standard output: every record goes to the logger\n"
      "\"yarvel\", and what it prints depends on the application's logging configuration\n"
      "(without one, Python's last-resort handler prints WARNING and above on standard\n"
      "error). At import the level is taken from that logger's effective level: WARNING\n"
      "unless logging was configured before the import.");
  // Only the library's level is read. A setLevel made directly on the Python logger after import
  // does not show here.
  m.def(
      "get_log_level", [] { return levelName(yarvel::getLogger()->level()); },
      "The level of the library's log records as its spdlog word (trace, debug, info,\n"
      "warning, error, critical or off); see set_log_level.");
  m.def(
      "_log_forwarding_counts",
      [] {
        // The counters are loaded one after another, not as one snapshot, so they may disagree
        // slightly while other threads are logging.
        const LogForwardingCounts counts = logForwardingCounts();
        nb::dict result;
        result["received"] = counts.received;
        result["queued"] = counts.queued;
        result["dropped"] = counts.dropped;
        return result;
      },
      "Records that reached the forwarding sink since import, those of them that waited for\n"
      "the interpreter lock, and those dropped because too many waited (for the tests).");
  m.def(
      "_log_from_threads",
      [](int threads, int records, const std::string& level, bool forward) {
        // Parsed before a thread starts, so that a bad level word throws while there is nothing to
        // join.
        const spdlog::level::level_enum at = levelFromName(level);
        {
          // Other Python threads can run while this one waits in join. The inner block ends before
          // the forwarding below, which needs the lock back.
          nb::gil_scoped_release release;
          std::vector<std::thread> workers;
          for (int t = 0; t < threads; ++t) {
            // The captures are copies: t changes as the loop goes on, so a reference could give a
            // worker another thread's number.
            workers.emplace_back([t, records, at] {
              const auto logger = yarvel::getLogger();
              for (int i = 0; i < records; ++i) logger->log(at, "thread {} record {}", t, i);
            });
          }
          // Each thread must be joined before the vector is destroyed, as destroying a joinable
          // std::thread ends the process.
          for (auto& worker : workers) worker.join();
        }
        // Starting from an empty queue that nothing else drains, 4 threads with 3000 records each
        // at an enabled level leave 10000 queued and 2000 dropped; forwarding emits the 10000,
        // then one warning that reports the 2000. Without it they wait for the next record logged
        // with the lock held or the next forwarding call.
        if (forward) forwardQueuedLogRecords();
      },
      nb::arg("threads"), nb::arg("records"), nb::arg("level") = "info", nb::arg("forward") = true,
      "Logs \"thread T record I\" `records` times from each of `threads` new threads, which\n"
      "never hold the interpreter lock, as the solvers' workers do; with ``forward`` the\n"
      "queued records are emitted when they are done, as the solve calls do (for the tests:\n"
      "no public call logs from such threads on demand).");

  // Later families refer to types registered by earlier ones (default
  // arguments, base classes), so the order matters.
  bind_model(m);
  bind_urdf(m);
  bind_kinematics(m);
#ifdef YARVEL_HAS_BATCH
  bind_batch(m);
#endif
  bind_sqp(m);
  bind_results(m);
  bind_robust(m);
  bind_analytic(m);
  bind_tasks(m);
#ifdef YARVEL_WITH_COLLISION
  // Compiled in only with YARVEL_WITH_COLLISION, so Python code that must run on every build
  // cannot count on what this registers.
  bind_collision(m);
#endif
}
