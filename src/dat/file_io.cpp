// Files opened for positioned reads: their length and exact reads at an offset.
#include "dat/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pak {

IoResult<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK changes nothing for a regular file.
  auto fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return ReadFile(std::move(*fd));
}

IoResult<std::uint64_t> ReadFile::length() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // The length is taken from metadata at call time, so a file that grows later is not reflected.
  return static_cast<std::uint64_t>(st.st_size);
}

// pread reads at an explicit offset, so the shared descriptor's cursor never moves. Short reads
// are continued from offset + bytes.
ReadFile::PartialRead ReadFile::read_some_at(std::span<std::uint8_t> buf,
                                             std::uint64_t offset) const {
  PartialRead r;
  while (r.bytes < buf.size()) {
    ssize_t n = ::pread(fd_.get(), buf.data() + r.bytes, buf.size() - r.bytes,
                        static_cast<off_t>(offset + r.bytes));
    if (n < 0) {
      // A read interrupted by a signal is retried at the same position.
      if (errno == EINTR) continue;
      r.error = IoError::from_errno(errno);
      break;
    }
    // Zero bytes means end of file: with 80 requested and 50 left, the result is 50 bytes and no
    // error.
    if (n == 0) break;
    r.bytes += static_cast<std::size_t>(n);
  }
  return r;
}

IoResult<std::size_t> ReadFile::read_at_most(std::span<std::uint8_t> buf,
                                             std::uint64_t offset) const {
  auto r = read_some_at(buf, offset);
  // On an error, the count of bytes already read is dropped.
  if (r.error) return std::unexpected(std::move(*r.error));
  return r.bytes;
}

IoResult<void> ReadFile::read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  if (buf.empty()) return {};
  auto n = read_at_most(buf, offset);
  if (!n) return std::unexpected(n.error());
  // A short count becomes unexpected_eof, the same error a file ending early gives elsewhere.
  if (*n < buf.size()) return std::unexpected(IoError::unexpected_eof());
  return {};
}

}  // namespace pak
