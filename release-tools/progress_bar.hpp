// A one-line progress bar on standard error for reading a large package,
// redrawn when the percentage changes; only on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace zunor::release {

class progressBar {
 public:
  // Nothing is drawn unless enabled and standard error is a terminal.
  progressBar(std::string label, bool enabled);
  progressBar(const progressBar&) = delete;
  progressBar& operator=(const progressBar&) = delete;
  ~progressBar() { end(); }

  // done of total bytes; a total below 8 MiB hashes in a blink and gets no bar.
  void update(int64_t done, int64_t total);
  // Ends the bar's line, if one was drawn.
  void end();

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  bool ended_ = false;
  int percent_ = -1;
};

}  // namespace zunor::release
