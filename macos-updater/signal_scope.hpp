// Signals caught by a handler, or held back, for a stretch of code: the
// updater catches its stop signals for the whole run, zunor-release catches
// the ending signals for the time of a passphrase prompt and holds them while
// it places a new key's files. The owner puts back what it changed when it
// goes away, unless it is kept.
#pragma once

#include <signal.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace zunor {

// Whether a system call that a caught signal interrupts fails with EINTR or
// resumes (SA_RESTART).
enum class interruptedCalls { fail, resume };

// Whether a signal the process ignores is caught too, or stays ignored.
enum class ignoredSignals { caught, stayIgnored };

// Whether the other signals of the list wait while the handler of one runs.
enum class whileHandling { othersArrive, othersWait };

// How the signals of a catch are handled.
struct signalCatch {
  void (*Handler)(int) = nullptr;
  interruptedCalls Calls = interruptedCalls::fail;
  ignoredSignals Ignored = ignoredSignals::caught;
  whileHandling Others = whileHandling::othersArrive;
};

class signalScope {
 public:
  // Installs how.Handler for each of signals.
  static result<signalScope> caught(std::span<const int> signals, const signalCatch& how);
  // Blocks signals: they stay pending until the scope ends.
  static result<signalScope> held(std::span<const int> signals);

  signalScope(signalScope&& other) noexcept
      : savedActions_(std::move(other.savedActions_)), savedMask_(std::exchange(other.savedMask_, std::nullopt)) {
    other.savedActions_.clear();
  }
  signalScope& operator=(signalScope&&) = delete;
  signalScope(const signalScope&) = delete;
  signalScope& operator=(const signalScope&) = delete;
  ~signalScope() { restore(); }

  // Leaves the signals as they are now for the rest of the process.
  void keep() {
    savedActions_.clear();
    savedMask_.reset();
  }

 private:
  signalScope() = default;
  void restore();

  // The actions replaced, in the order they were replaced.
  std::vector<std::pair<int, struct sigaction>> savedActions_;
  // The signal mask before the signals were held.
  std::optional<sigset_t> savedMask_;
};

}  // namespace zunor
