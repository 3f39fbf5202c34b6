// The module's SIGINT handler and the checks of what Ctrl-C does on a thread.
#include "interrupts.hpp"

#include <csignal>
#include <limits>

using yarvel::CancelToken;
using yarvel::RobustIKSolver;

double longestWork(const RobustIKSolver& solver, std::size_t searches) {
  const double budget = solver.getTimeBudget();
  // A budget of zero or less means no time limit, and infinity then keeps runInterruptibly off its
  // short-work path. A budget of 0.02 s over 10 searches gives 0.2 s, above the 0.1 s limit, so
  // that call is made interruptible.
  return budget > 0.0 ? budget * static_cast<double>(searches)
                      : std::numeric_limits<double>::infinity();
}

const CancelToken& interruptFlag() {
  static const CancelToken* const flag =
      new CancelToken(std::make_shared<std::atomic<bool>>(false));
  return *flag;
}

namespace {

std::atomic<bool>* g_interrupt_flag = nullptr;
/// The handler onInterrupt hands SIGINT on to (the interpreter's).
struct sigaction g_next_handler{};

void onInterrupt(int signal, siginfo_t* info, void* context) {
  g_interrupt_flag->store(true, std::memory_order_relaxed);
  // sa_handler and sa_sigaction may share storage, so the saved flag decides which member is valid
  // and how many arguments it takes.
  if ((g_next_handler.sa_flags & SA_SIGINFO) != 0) {
    g_next_handler.sa_sigaction(signal, info, context);
  } else {
    g_next_handler.sa_handler(signal);
  }
}

}  // namespace

bool watchingInterrupts() {
  struct sigaction current{};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  const bool takes_info = (current.sa_flags & SA_SIGINFO) != 0;
  // Saving our own handler as g_next_handler would make onInterrupt call itself without end.
  if (takes_info && current.sa_sigaction == onInterrupt) return true;
  if (!takes_info && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return false;
  }
  // Both globals are set before sigaction installs onInterrupt, because a signal may arrive right
  // after that and the handler dereferences the flag pointer unchecked.
  g_interrupt_flag = interruptFlag().get();
  g_next_handler = current;
  // Starting from a copy keeps the signal mask and the other flags of the handler in front of
  // which ours is put.
  struct sigaction ours = current;
  ours.sa_flags = current.sa_flags | SA_SIGINFO;
  ours.sa_sigaction = onInterrupt;
  return sigaction(SIGINT, &ours, nullptr) == 0;
}

CtrlC ctrlCHere() {
  static nb::object* const main_thread =
      new nb::object(nb::module_::import_("threading").attr("main_thread"));
  static nb::object* const get_handler =
      new nb::object(nb::module_::import_("signal").attr("getsignal"));
  static nb::object* const default_handler =
      new nb::object(nb::module_::import_("signal").attr("default_int_handler"));
  // This comes first because on another thread the answer is Nothing whatever handler is set.
  if (nb::cast<unsigned long>((*main_thread)().attr("ident")) != PyThread_get_thread_ident()) {
    return CtrlC::Nothing;
  }
  const nb::object handler = (*get_handler)(static_cast<int>(SIGINT));
  if (handler.is(*default_handler)) return CtrlC::KeyboardInterrupt;
  // SIG_IGN and SIG_DFL come back as numbers, a handler set outside Python as None.
  return PyCallable_Check(handler.ptr()) != 0 ? CtrlC::RunsPythonHandler : CtrlC::Nothing;
}
