/*
 * Draws and erases the progress line. Whether standard error is a terminal is tested once per
 * process, and each redraw overwrites the line in place, at most once per 200 ms.
 */
#include "tool/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace pak {

bool Progress::enabled() {
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  return tty;
}

Progress::Progress(std::string phase, std::uint64_t total)
    : phase_(std::move(phase)),
      total_(total),
      enabled_(enabled()),
      start_(std::chrono::steady_clock::now()) {}

void Progress::maybe_draw() {
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  const double secs = std::chrono::duration<double>(now - start_).count();
  // Throughput is in decimal megabytes since the phase began: 50,000,000 bytes after 2 s shows
  // 25.0 MB/s.
  const double mbps = secs > 0 ? static_cast<double>(bytes_) / 1e6 / secs : 0.0;
  std::string line =
      total_ ? fmt::format("{}: {} of {} files, {:.1f} MB/s", phase_, done_, total_, mbps)
             : fmt::format("{}: {} files, {:.1f} MB/s", phase_, done_, mbps);
  // A carriage return plus the erase-line escape lets each draw replace the previous one.
  fmt::print(stderr, "\r\x1b[2K{}", line);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::clear() {
  if (!drawn_) return;
  fmt::print(stderr, "\r\x1b[2K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace pak
