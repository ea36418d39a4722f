// The progress line on standard error, redrawn from inside the loops when a terminal shows it.
#include "common/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace pak {

namespace {
// silence sets this flag and enabled reads it; an existing Progress keeps its own enabled_ from
// construction.
bool silenced = false;
}  // namespace

bool Progress::enabled() {
  // This static local runs isatty only once per process.
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  return tty && !silenced;
}

void Progress::silence() {
  silenced = true;
}

Progress::Progress(std::string phase, std::uint64_t total, Rate rate)
    : phase_(std::move(phase)),
      total_(total),
      rate_(rate),
      enabled_(enabled()),
      start_(std::chrono::steady_clock::now()) {}

void Progress::maybe_draw() {
  // The counter resets even when the redraw is skipped, so the clock is next read after another
  // kFilesPerClockRead files.
  unchecked_ = 0;
  const auto now = std::chrono::steady_clock::now();
  // The first draw always happens; after that, redraws are at least 200 ms apart.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  const double secs = std::chrono::duration<double>(now - start_).count();
  // For example, 50,000,000 bytes after 2 s shows "25.0 MB/s".
  const std::string speed =
      rate_ == Rate::Data
          ? fmt::format("{:.1f} MB/s", secs > 0 ? static_cast<double>(bytes_) / 1e6 / secs : 0.0)
          : fmt::format("{:.0f} files/s", secs > 0 ? static_cast<double>(done_) / secs : 0.0);
  const std::string line = total_
                               ? fmt::format("{}: {} of {} files, {}", phase_, done_, total_, speed)
                               : fmt::format("{}: {} files, {}", phase_, done_, speed);
  // \r and ESC[2K clear the current line first, and no newline follows, so the next draw
  // overwrites it.
  fmt::print(stderr, "\r\x1b[2K{}", line);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::clear() {
  // When nothing was drawn there is nothing to erase.
  if (!drawn_) return;
  fmt::print(stderr, "\r\x1b[2K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace pak
