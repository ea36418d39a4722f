// A single self-updating progress line on standard error, shown only when standard error is a
// terminal. Driven from inside the loops: no thread, no timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pak {

class Progress {
 public:
  // Starts a phase with `total` items (0 when unknown). Draws nothing unless stderr is a tty.
  Progress(std::string phase, std::uint64_t total);
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Records one more item of `bytes` bytes; redraws at most a few times a second. The clock is
  // read only every few hundred calls so that the loops stay cheap.
  void tick(std::uint64_t bytes) {
    ++done_;
    bytes_ += bytes;
    if (enabled_ && (done_ & 0xFF) == 0) maybe_draw();
  }
  // Erases the line (before a status line, an error line or a log record).
  void clear();

  // Whether progress lines are drawn at all (standard error is a terminal).
  static bool enabled();

 private:
  void maybe_draw();
  std::string phase_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t bytes_ = 0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace pak
