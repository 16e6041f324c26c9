#include "stop_signal.hpp"

#include <csignal>

#include "signal_scope.hpp"

namespace zunor {
namespace {

volatile std::sig_atomic_t gStopSignal = 0;

// Only the first signal counts; later ones change nothing.
void recordStopSignal(int signal) {
  if (gStopSignal == 0) gStopSignal = signal;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

result<void> catchStopSignals() {
  // Interrupted system calls resume, so that no code of the run has to
  // treat a stop as an error of its own; the waits look at the record.
  auto caught = signalScope::caught(kStopSignals, {.Handler = &recordStopSignal,
                                                   .Calls = interruptedCalls::resume,
                                                   .Ignored = ignoredSignals::caught,
                                                   .Others = whileHandling::othersWait});
  if (!caught) return std::unexpected(caught.error());
  // The handlers stay for the rest of the run.
  caught->keep();
  return {};
}

int stopSignal() { return gStopSignal; }

std::string stopText(int signal) {
  const char* name = signal == SIGTERM  ? "SIGTERM"
                     : signal == SIGINT ? "SIGINT"
                     : signal == SIGHUP ? "SIGHUP"
                                        : nullptr;
  return std::string("update run stopped by ") +
         (name != nullptr ? name : "signal " + std::to_string(signal));
}

}  // namespace zunor
