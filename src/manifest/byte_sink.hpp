// Destinations for encoded bytes, and the loop that hands a buffer over completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/io_error.hpp"

namespace pak {

// Anything that accepts bytes the way write(2) does: some leading part of the buffer per call.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts up to data.size() bytes and returns how many it took; 0 means it takes no more. An
  // interrupted call returns the EINTR error (IoError::from_errno(EINTR)) and may be repeated.
  virtual IoResult<std::size_t> write(std::span<const std::uint8_t> data) = 0;
};

// An open file descriptor, borrowed: it is neither flushed nor closed.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
};

// Writes all of `data`: short writes continue, interrupted ones are repeated, a write that takes
// no bytes fails with "failed to write whole buffer", any other error is returned at once.
IoResult<void> write_all(ByteSink& sink, std::span<const std::uint8_t> data);

}  // namespace pak
