// Reads of a folder's files bounded by what a bake writes, never through a link or a FIFO.
#include "store/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "common/fs.hpp"
#include "manifest/catalog_reader.hpp"

namespace pak {

namespace {

std::string describe_type(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link (not followed)";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Opens a regular file as read_regular_file_at describes; the descriptor, or what stands there.
Result<UniqueFd, ReadFailure> open_regular_at(int dir, const char* name, struct stat* st) {
  auto fd = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    const int err = fd.error().code();
    // O_NOFOLLOW met a link: say what stands there.
    if (err == ELOOP && ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0)
      return std::unexpected(ReadFailure{0, describe_type(st->st_mode)});
    return std::unexpected(ReadFailure{err, IoError::from_errno(err).to_string()});
  }
  if (::fstat(fd->get(), st) != 0) {
    const int err = errno;
    return std::unexpected(ReadFailure{err, IoError::from_errno(err).to_string()});
  }
  if (!S_ISREG(st->st_mode)) return std::unexpected(ReadFailure{0, describe_type(st->st_mode)});
  return std::move(*fd);
}

// Reads the open file to its end, `size` bytes expected and at most `max_bytes` taken (a file
// that grew past it fails with `too_large`).
Result<Bytes, ReadFailure> read_to_end(int fd, std::uint64_t size, std::uint64_t max_bytes,
                                       const std::string& too_large) {
  try {
    Bytes out(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
      if (done == out.size()) {  // it grew since fstat
        if (out.size() >= max_bytes) return std::unexpected(ReadFailure{0, too_large});
        out.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size() + 65536, max_bytes)));
      }
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ReadFailure{errno, IoError::from_errno(errno).to_string()});
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        ReadFailure{ENOMEM, fmt::format("out of memory reading {} bytes: {}", size,
                                        IoError::from_errno(ENOMEM).to_string())});
  }
}

// The offset of the first hole before `size` in the open file, when the file system tells.
std::optional<std::uint64_t> first_hole(int fd, std::uint64_t size) {
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::lseek(fd, 0, SEEK_SET);  // the read that follows starts at the beginning
  if (hole < 0 || static_cast<std::uint64_t>(hole) >= size) return std::nullopt;
  return static_cast<std::uint64_t>(hole);
}

ReadFailure hole_failure(std::uint64_t hole, std::uint64_t size) {
  return ReadFailure{0, fmt::format("a hole (bytes never written) at offset {} of {}: a bake "
                                    "writes this file whole",
                                    hole, size)};
}

constexpr std::uint64_t kCatalogHeaderBytes = 16;
constexpr std::uint64_t kCatalogRecordMaxBytes = 5 + 16 + 5;
constexpr std::uint64_t kCatalogTailBytes = 8;

}  // namespace

std::uint64_t catalog_size_bound(std::uint32_t records) {
  return kCatalogHeaderBytes + kCatalogRecordMaxBytes * records + kCatalogTailBytes;
}

Result<Bytes, ReadFailure> read_regular_file_at(int dir, const char* name,
                                                std::uint64_t max_bytes) {
  struct stat st;
  auto file = open_regular_at(dir, name, &st);
  if (!file) return std::unexpected(std::move(file).error());
  const int fd = file->get();
  const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(ReadFailure{0, too_large});
  if (auto hole = first_hole(fd, static_cast<std::uint64_t>(st.st_size)))
    return std::unexpected(hole_failure(*hole, static_cast<std::uint64_t>(st.st_size)));
  return read_to_end(fd, static_cast<std::uint64_t>(st.st_size), max_bytes, too_large);
}

Result<Bytes, ReadFailure> read_catalog_at(int dir, const char* name) {
  struct stat st;
  auto file = open_regular_at(dir, name, &st);
  if (!file) return std::unexpected(std::move(file).error());
  const int fd = file->get();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The record count sits at offset 8 of the header; a file too short to hold it is judged by
  // the decoder.
  std::uint32_t records = 0;
  if (size >= kCatalogHeaderBytes) {
    std::uint8_t header[kCatalogHeaderBytes];
    ssize_t n;
    do {
      n = ::pread(fd, header, sizeof header, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(ReadFailure{errno, IoError::from_errno(errno).to_string()});
    if (static_cast<std::size_t>(n) == sizeof header)
      records = std::uint32_t{header[8]} | std::uint32_t{header[9]} << 8 |
                std::uint32_t{header[10]} << 16 | std::uint32_t{header[11]} << 24;
  }
  const std::uint64_t bound = catalog_size_bound(records);
  const std::string too_large =
      fmt::format("{} bytes, more than the {} bytes its {} records can need", size, bound, records);
  if (size > bound) return std::unexpected(ReadFailure{0, too_large});
  // Nor fewer bytes than they need at their shortest; a file that does not end in the trailer is
  // reported as the decoder reports it, cut short or not a catalog, before that.
  if (size >= kCatalogHeaderBytes + kCatalogTailBytes) {
    std::uint8_t tail[4];
    ssize_t n;
    do {
      n = ::pread(fd, tail, sizeof tail, static_cast<off_t>(size - sizeof tail));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(ReadFailure{errno, IoError::from_errno(errno).to_string()});
    if (auto e = check_catalog_trailer(std::span(tail, static_cast<std::size_t>(n))))
      return std::unexpected(ReadFailure{0, std::move(e->message)});
  }
  if (auto e = check_catalog_room(size, records))
    return std::unexpected(ReadFailure{0, std::move(e->message)});
  // A hole reads as zeros, and a catalog holding a block of zeros has records repeating a file
  // id: no bake writes one. Found before a sparse file's gigabytes are read.
  if (auto hole = first_hole(fd, size)) return std::unexpected(hole_failure(*hole, size));
  return read_to_end(fd, size, bound, too_large);
}

}  // namespace pak
