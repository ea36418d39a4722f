/*
 * Writes a whole buffer to a file descriptor, either at its current position or at a given offset.
 * Both public functions feed one shared loop with a write(2) or a pwrite(2) call.
 */
#include "common/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace pak {

namespace {

// One loop for both kinds of write; `write_at` returns what write(2) or pwrite(2) returns.
template <class WriteAt>
IoResult<void> write_loop(std::span<const std::uint8_t> data, WriteAt write_at) {
  std::size_t done = 0;
  while (done < data.size()) {
    // The third argument, the count already written, lets pwrite move its offset forward; write
    // ignores it because the descriptor's own position advances.
    const ssize_t n = write_at(data.data() + done, data.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write that takes no bytes of a nonempty rest would loop forever, so it ends the loop as
    // write_zero.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

IoResult<void> write_all_fd(int fd, std::span<const std::uint8_t> data) {
  return write_loop(
      data, [fd](const std::uint8_t* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

IoResult<void> pwrite_all_fd(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  return write_loop(data, [fd, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

}  // namespace pak
