#include "progress_bar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tool_output.hpp"

namespace zunor::release {
namespace {

constexpr int64_t kProgressThreshold = static_cast<int64_t>(8) * 1024 * 1024;
constexpr int kWidth = 40;

}  // namespace

progressBar::progressBar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled && ::isatty(2) == 1) {}

void progressBar::update(int64_t done, int64_t total) {
  if (!enabled_ || ended_ || total < kProgressThreshold) return;
  int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / total));
  if (percent == percent_) return;
  percent_ = percent;
  std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
  bar.resize(kWidth, '.');
  std::string number = std::to_string(percent);
  number.insert(0, 3 - std::min<size_t>(3, number.size()), ' ');
  writeText(stderr, "\r" + label_ + " [" + bar + "] " + number + "%");
  // As for any write to standard error, a failure has nowhere to be reported.
  (void)std::fflush(stderr);
  drawn_ = true;
  // The line ends with the package, before anything else is shown.
  if (done >= total) end();
}

void progressBar::end() {
  if (drawn_ && !ended_) writeText(stderr, "\n");
  ended_ = true;
}

}  // namespace zunor::release
