// The signals that end an update run early: SIGTERM (launchd sends it when
// the job is unloaded or the machine shuts down), SIGINT and SIGHUP. Once
// catchStopSignals() has run, such a signal only records itself. The run
// looks at the record wherever it waits (each request of the HTTP client,
// the installer run) and then fails, so that it ends through its normal
// clean-up: a running installer killed and reaped, the package deleted, the
// lock released, one failure line.
#pragma once

#include <string>

#include "error.hpp"

namespace zunor {

// Installs the recording handlers for the three signals.
result<void> catchStopSignals();

// The first stop signal that arrived, 0 while none has.
int stopSignal();

// "update run stopped by SIGTERM", the cause of a run's failure.
std::string stopText(int signal);

}  // namespace zunor
