// A single self-updating progress line on standard error, shown only when standard error is a
// terminal. Driven from inside the loops: no thread, no timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pak {

class Progress {
 public:
  // What the line gives as the phase's speed: bytes per second where items carry bytes worth
  // counting (loading, shards), items per second where they do not (links, catalogs).
  enum class Rate { Data, Files };

  // Starts a phase with `total` files (0 when unknown). Draws nothing unless stderr is a tty.
  Progress(std::string phase, std::uint64_t total, Rate rate = Rate::Data);
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Records `files` more files (one by default) of `bytes` bytes in all. The first call of a
  // phase draws the line at once, so that every phase shows, however short; after that the clock
  // is read once every few hundred files, and the line redrawn at most a few times a second.
  void tick(std::uint64_t bytes, std::uint64_t files = 1) {
    done_ += files;
    bytes_ += bytes;
    unchecked_ += files;
    if (enabled_ && (!drawn_ || unchecked_ >= kFilesPerClockRead)) maybe_draw();
  }
  // Erases the line (before a status line, an error line or a log record).
  void clear();

  // Whether progress lines are drawn at all (standard error is a terminal, and not silenced).
  static bool enabled();
  // No progress line from now on, whatever standard error is (a run asked to be quiet).
  static void silence();

 private:
  static constexpr std::uint64_t kFilesPerClockRead = 256;
  void maybe_draw();
  std::string phase_;
  std::uint64_t total_;
  Rate rate_;
  std::uint64_t done_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t unchecked_ = 0;  // files since the clock was last read
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace pak
