// Starts a program with interval timers armed, as a parent that armed them
// leaves them: interval timers survive execve.
//
//   zunor-test-timer-launcher SECONDS PROGRAM [ARG...]
//
// Arms the real-time, virtual and profiling timers to expire once after
// SECONDS (of real time, and of CPU time for the other two), then executes
// PROGRAM with its arguments and this environment. Fails with status 127
// when it cannot.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fprintf(stderr, "usage: zunor-test-timer-launcher SECONDS PROGRAM [ARG...]\n");
    return 127;
  }
  char* end = nullptr;
  long seconds = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || seconds <= 0) {
    (void)std::fprintf(stderr, "zunor-test-timer-launcher: SECONDS must be a positive number\n");
    return 127;
  }
  itimerval once{};
  once.it_value.tv_sec = seconds;
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    if (::setitimer(timer, &once, nullptr) != 0) {
      std::perror("setitimer");
      return 127;
    }
  }
  ::execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
