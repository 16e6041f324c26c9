#include "stop_signal.hpp"

#include <signal.h>

#include <cerrno>
#include <csignal>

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
  struct sigaction action = {};
  action.sa_handler = &recordStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  // Interrupted system calls resume, so that no code of the run has to
  // treat a stop as an error of its own; the waits look at the record.
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return systemError("sigaction " + std::to_string(signal), errno);
    }
  }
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
