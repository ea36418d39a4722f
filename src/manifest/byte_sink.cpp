// Destinations for encoded bytes, and the loop that hands a buffer over whole.
#include "manifest/byte_sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace pak {

// Makes one write(2) call, which may take fewer bytes than offered. A negative return becomes an
// IoError built from errno, which includes EINTR.
IoResult<std::size_t> FdSink::write(std::span<const std::uint8_t> data) {
  const ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

IoResult<void> write_all(ByteSink& sink, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = sink.write(data);
    if (!n) {
      const IoError& e = n.error();
      // EINTR repeats the same call. A zero count ends with write_zero, and min() keeps a count
      // larger than the buffer from overrunning it.
      if (e.kind() == IoError::Kind::Os && e.code() == EINTR) continue;
      return std::unexpected(e);
    }
    if (*n == 0) return std::unexpected(IoError::write_zero());
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

}  // namespace pak
