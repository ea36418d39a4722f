// Files opened for positioned reads: length from metadata and exact reads that never move the
// file's cursor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "common/fs.hpp"
#include "common/io_error.hpp"

namespace pak {

class ReadFile {
 public:
  // Opens `path` read-only (close-on-exec) without waiting: a FIFO with no writer opens at once
  // and then fails its positioned reads with ESPIPE instead of hanging the run.
  static IoResult<ReadFile> open(const std::filesystem::path& path);

  // The file's current length in bytes.
  IoResult<std::uint64_t> length() const;
  // Fills the whole buffer from `offset`; retries interrupted reads, continues short ones, and
  // fails with "failed to fill whole buffer" when the file ends first.
  IoResult<void> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Reads up to buf.size() bytes from `offset`, stopping early only at the end of the file.
  // Returns the number of bytes read.
  IoResult<std::size_t> read_at_most(std::span<std::uint8_t> buf, std::uint64_t offset) const;

  // What a read that may stop part-way delivered: the bytes that arrived, and the error that
  // stopped it (none when it stopped at the end of the file or filled the buffer).
  struct PartialRead {
    std::size_t bytes = 0;
    std::optional<IoError> error;
  };
  // As read_at_most, but a failing read still reports the bytes that arrived before it, so a
  // caller decoding them can tell which value the failure cut.
  PartialRead read_some_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;

  int fd() const { return fd_.get(); }

 private:
  explicit ReadFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pak
