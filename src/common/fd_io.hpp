// Whole-buffer writes to file descriptors: interrupted writes are repeated, short ones continued,
// and a write that accepts no bytes is "failed to write whole buffer".
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/io_error.hpp"

namespace pak {

// Writes all of `data` at the descriptor's current position.
IoResult<void> write_all_fd(int fd, std::span<const std::uint8_t> data);

// Writes all of `data` at `offset`, leaving the descriptor's position alone.
IoResult<void> pwrite_all_fd(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

}  // namespace pak
