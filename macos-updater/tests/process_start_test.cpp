#include "process_start.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

namespace zunor {
namespace {

// Interval timers survive execve, so a run can start with one armed by
// whatever started it; the start state cancels all three kinds. (This
// program is the updater's start here: nothing else in it needs what
// prepareProcess changes.)
TEST(PrepareProcess, CancelsInheritedIntervalTimers) {
  struct timerCase {
    const char* name;
    int which;
  };
  const timerCase timers[] = {
      {"real time (SIGALRM)", ITIMER_REAL},
      {"virtual time (SIGVTALRM)", ITIMER_VIRTUAL},
      {"profiling time (SIGPROF)", ITIMER_PROF},
  };
  itimerval armed{};
  armed.it_value.tv_sec = 3600;
  armed.it_interval.tv_sec = 60;
  for (const timerCase& t : timers) {
    ASSERT_EQ(::setitimer(t.which, &armed, nullptr), 0) << t.name;
  }
  auto prepared = prepareProcess();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text;
  for (const timerCase& t : timers) {
    SCOPED_TRACE(t.name);
    itimerval now{};
    ASSERT_EQ(::getitimer(t.which, &now), 0);
    EXPECT_EQ(now.it_value.tv_sec, 0);
    EXPECT_EQ(now.it_value.tv_usec, 0);
    EXPECT_EQ(now.it_interval.tv_sec, 0);
    EXPECT_EQ(now.it_interval.tv_usec, 0);
  }
}

}  // namespace
}  // namespace zunor
