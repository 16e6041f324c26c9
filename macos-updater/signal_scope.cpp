/*
 * caught() installs one handler for each listed signal and saves every action it replaced. held()
 * blocks the listed signals and saves the previous mask. restore() puts the actions back first and
 * then the mask.
 */
#include "signal_scope.hpp"

#include <cerrno>
#include <string>

namespace zunor {

result<signalScope> signalScope::caught(std::span<const int> signals, const signalCatch& how) {
  struct sigaction action = {};
  action.sa_handler = how.Handler;
  sigemptyset(&action.sa_mask);
  // With othersWait, the listed signals are blocked while any of their handlers runs, so another
  // listed signal cannot interrupt it.
  if (how.Others == whileHandling::othersWait) {
    for (int signal : signals) sigaddset(&action.sa_mask, signal);
  }
  action.sa_flags = how.Calls == interruptedCalls::resume ? SA_RESTART : 0;
  // On a failure the scope goes away and puts back the actions replaced
  // so far.
  signalScope scope;
  for (int signal : signals) {
    struct sigaction previous = {};
    if (how.Ignored == ignoredSignals::stayIgnored) {
      if (::sigaction(signal, nullptr, &previous) != 0) {
        return systemError("sigaction " + std::to_string(signal), errno);
      }
      // An ignored signal is skipped and not saved, so restore leaves it ignored as it was.
      if (previous.sa_handler == SIG_IGN) continue;
    }
    if (::sigaction(signal, &action, &previous) != 0) {
      return systemError("sigaction " + std::to_string(signal), errno);
    }
    scope.savedActions_.emplace_back(signal, previous);
  }
  return scope;
}

result<signalScope> signalScope::held(std::span<const int> signals) {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : signals) sigaddset(&held, signal);
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &held, &previous) != 0) return systemError("sigprocmask", errno);
  signalScope scope;
  scope.savedMask_ = previous;
  return scope;
}

void signalScope::restore() {
  for (const auto& [signal, previous] : savedActions_) ::sigaction(signal, &previous, nullptr);
  savedActions_.clear();
  // Signals held meanwhile are delivered once the mask is back.
  if (savedMask_) ::sigprocmask(SIG_SETMASK, &*savedMask_, nullptr);
  savedMask_.reset();
}

}  // namespace zunor
