// Files opened for positioned reads: length from metadata and exact reads that never move the
// file's cursor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "common/io_error.hpp"

namespace pak {

class ReadFile {
 public:
  // Opens `path` read-only (close-on-exec).
  static IoResult<ReadFile> open(const std::filesystem::path& path);

  ReadFile(ReadFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ReadFile& operator=(ReadFile&& o) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // The file's current length in bytes.
  IoResult<std::uint64_t> length() const;
  // Fills the whole buffer from `offset`; retries interrupted reads, continues short ones, and
  // fails with "failed to fill whole buffer" when the file ends first.
  IoResult<void> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Reads up to buf.size() bytes from `offset`, stopping early only at the end of the file.
  // Returns the number of bytes read.
  IoResult<std::size_t> read_at_most(std::span<std::uint8_t> buf, std::uint64_t offset) const;

  int fd() const { return fd_; }

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pak
