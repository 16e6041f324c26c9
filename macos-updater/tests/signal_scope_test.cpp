/*
 * Tests signalScope, which catches or blocks a set of signals for as long as it lives and then
 * puts back what it replaced. The helpers read the current disposition and blocked mask from the
 * kernel, and the disposition guard sets up each signal's starting disposition and resets it to
 * the default afterwards. The tests check which sa_flags and sa_mask the signalCatch options
 * produce, that an ignored signal can stay ignored, that keep() leaves the handlers installed,
 * that a failed catch undoes the signals set before it, and that held signals arrive when the
 * scope ends.
 */
#include "signal_scope.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace zunor {
namespace {

// Written by the handler and read by the test, hence volatile sig_atomic_t; each test zeroes it
// before raising.
volatile std::sig_atomic_t gNoted = 0;

void noteSignal(int signal) { gNoted = signal; }

// With a null new action, sigaction only reads the current one.
struct sigaction currentAction(int signal) {
  struct sigaction action = {};
  EXPECT_EQ(::sigaction(signal, nullptr, &action), 0);
  return action;
}

bool blocked(int signal) {
  sigset_t mask;
  // With a null set, sigprocmask only reads the mask; SIG_BLOCK then changes nothing.
  EXPECT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  return sigismember(&mask, signal) == 1;
}

// Sets signal to disposition for the time of a test and puts the default
// back after.
class disposition {
 public:
  // The handler runs with no extra signals masked and no flags.
  disposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(signal_, &action, nullptr), 0);
  }
  disposition(const disposition&) = delete;
  disposition& operator=(const disposition&) = delete;
  ~disposition() { (void)std::signal(signal_, SIG_DFL); }

 private:
  int signal_;
};

// SIGUSR1 starts at the default and SIGUSR2 ignored, so restoring can be told apart per signal.
constexpr int kTwoSignals[] = {SIGUSR1, SIGUSR2};

TEST(SignalScopeTest, CatchesAsAskedAndPutsBackWhatItReplaced) {
  struct testCase {
    const char* name;
    signalCatch how;
    int flags;
    bool otherWaits;
  };
  const testCase cases[] = {
      {"interrupted calls fail, others arrive", {.Handler = &noteSignal}, 0, false},
      {"interrupted calls resume, others wait",
       {.Handler = &noteSignal, .Calls = interruptedCalls::resume, .Others = whileHandling::othersWait},
       SA_RESTART,
       true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    disposition before(SIGUSR1, SIG_DFL);
    disposition ignored(SIGUSR2, SIG_IGN);
    {
      auto scope = signalScope::caught(kTwoSignals, c.how);
      ASSERT_TRUE(scope) << scope.error().Text;
      for (int signal : kTwoSignals) {
        struct sigaction now = currentAction(signal);
        EXPECT_EQ(now.sa_handler, &noteSignal);
        // Only these four flags are compared, so other bits in sa_flags do not affect the check.
        EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_RESETHAND | SA_NODEFER), c.flags);
        int other = signal == SIGUSR1 ? SIGUSR2 : SIGUSR1;
        // With othersWait, each signal's handler runs with the other signal blocked.
        EXPECT_EQ(sigismember(&now.sa_mask, other) == 1, c.otherWaits);
      }
      gNoted = 0;
      // raise in this single-threaded test runs the handler before it returns, so gNoted can be
      // checked right away.
      ASSERT_EQ(::raise(SIGUSR1), 0);
      EXPECT_EQ(gNoted, SIGUSR1);
    }
    // Each signal gets back what it had before the scope: SIGUSR1 the default and SIGUSR2 ignored,
    // not both the default.
    EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_DFL);
    EXPECT_EQ(currentAction(SIGUSR2).sa_handler, SIG_IGN);
  }
}

TEST(SignalScopeTest, AnIgnoredSignalStaysIgnoredWhenAsked) {
  disposition ignored(SIGUSR1, SIG_IGN);
  disposition before(SIGUSR2, SIG_DFL);
  {
    auto scope = signalScope::caught(kTwoSignals, {.Handler = &noteSignal, .Ignored = ignoredSignals::stayIgnored});
    ASSERT_TRUE(scope) << scope.error().Text;
    EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_IGN);
    EXPECT_EQ(currentAction(SIGUSR2).sa_handler, &noteSignal);
    gNoted = 0;
    ASSERT_EQ(::raise(SIGUSR1), 0);
    // SIGUSR1 stayed ignored, so raising it calls no handler.
    EXPECT_EQ(gNoted, 0);
  }
  EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_IGN);
  EXPECT_EQ(currentAction(SIGUSR2).sa_handler, SIG_DFL);
}

TEST(SignalScopeTest, KeptHandlersOutliveTheScope) {
  disposition before(SIGUSR1, SIG_DFL);
  disposition alsoBefore(SIGUSR2, SIG_DFL);
  {
    auto scope = signalScope::caught(kTwoSignals, {.Handler = &noteSignal});
    ASSERT_TRUE(scope) << scope.error().Text;
    // After keep() the scope's end restores nothing.
    scope->keep();
  }
  EXPECT_EQ(currentAction(SIGUSR1).sa_handler, &noteSignal);
  EXPECT_EQ(currentAction(SIGUSR2).sa_handler, &noteSignal);
}

TEST(SignalScopeTest, AFailedCatchNamesTheSignalAndPutsBackTheOthers) {
  disposition before(SIGUSR1, SIG_DFL);
  // SIGKILL cannot be caught, so sigaction fails with EINVAL on the second signal, after SIGUSR1
  // was already set.
  const int signals[] = {SIGUSR1, SIGKILL};
  auto scope = signalScope::caught(signals, {.Handler = &noteSignal});
  ASSERT_FALSE(scope);
  // The error names the signal by its number, 9 for SIGKILL.
  EXPECT_EQ(scope.error().Text, "sigaction 9: " + std::string(std::strerror(EINVAL)));
  // SIGUSR1, changed before the failure, is put back.
  EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_DFL);
}

TEST(SignalScopeTest, HeldSignalsArriveWhenTheScopeEnds) {
  disposition noted(SIGUSR1, &noteSignal);
  ASSERT_FALSE(blocked(SIGUSR1));
  gNoted = 0;
  {
    const int signals[] = {SIGUSR1};
    auto scope = signalScope::held(signals);
    ASSERT_TRUE(scope) << scope.error().Text;
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_FALSE(blocked(SIGUSR2));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    // Blocked, so the signal stays pending and the handler has not run yet.
    EXPECT_EQ(gNoted, 0);
  }
  // Unblocking at the end of the scope delivers the pending SIGUSR1.
  EXPECT_EQ(gNoted, SIGUSR1);
  EXPECT_FALSE(blocked(SIGUSR1));
}

}  // namespace
}  // namespace zunor
