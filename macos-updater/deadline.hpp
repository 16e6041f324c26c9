// The run deadline: one point on the monotonic clock that every network
// request and the installer run of an update must finish before.
#pragma once

#include <chrono>

namespace zunor {

struct runDeadline {
  using clock = std::chrono::steady_clock;

  clock::time_point At = clock::time_point::max();

  static runDeadline after(clock::duration d) { return {clock::now() + d}; }
  bool passed() const { return clock::now() >= At; }
  // Time left, never negative.
  clock::duration remaining() const {
    auto now = clock::now();
    return now >= At ? clock::duration::zero() : At - now;
  }
};

}  // namespace zunor
