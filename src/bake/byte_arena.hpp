// Storage for many byte strings that live as long as the arena: large chunks mapped once (and
// offered to the kernel as huge pages), so that a million files cost neither a million heap
// blocks nor a page fault every 4 KiB. Running out of memory is an error value, never an
// exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace pak {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&& o) noexcept { take(o); }
  ByteArena& operator=(ByteArena&& o) noexcept;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena();

  // A copy of `bytes` that stays valid, at the same address, until the arena is destroyed.
  // Closes the open allocation first. Fails with "Cannot allocate memory (os error 12)" (or the
  // mapping's own error) when no memory can be mapped; the arena is then unchanged.
  IoResult<std::span<const std::uint8_t>> copy(std::span<const std::uint8_t> bytes);

  // The open allocation is the newest one while it is still being filled: it can be resized (and
  // may move) until close_open(). A large one has a mapping of its own, which grows without
  // copying, so filling it costs its size once, not twice.
  //
  // Resizes the open allocation (empty when none is open) to `n` bytes, keeping its first
  // min(n, old size) bytes. On failure it stays as it was.
  IoResult<std::span<std::uint8_t>> resize_open(std::size_t n);
  std::span<std::uint8_t> open_bytes() const { return {open_, open_size_}; }
  // Ends the open allocation; its bytes stay valid, at their address, until the arena is
  // destroyed. The next resize_open() starts a new one.
  std::span<const std::uint8_t> close_open();

  // The most the arena may have mapped at once; a mapping beyond it fails as if the system had
  // refused it. No limit by default (tests lower it to reach the failure path).
  void set_limit(std::uint64_t bytes) { limit_ = bytes; }
  std::uint64_t mapped_bytes() const { return mapped_; }

 private:
  struct Chunk {
    std::uint8_t* data;
    std::size_t size;
  };
  IoResult<std::uint8_t*> map_chunk(std::size_t size);
  void release();
  void take(ByteArena& o) noexcept;

  std::vector<Chunk> chunks_;
  std::uint8_t* next_ = nullptr;  // free space of the newest shared chunk
  std::size_t left_ = 0;
  std::uint64_t mapped_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  // The open allocation: at next_ in the shared chunk, or the whole of chunks_[open_chunk_].
  std::uint8_t* open_ = nullptr;
  std::size_t open_size_ = 0;
  std::size_t open_chunk_ = kNoChunk;
  static constexpr std::size_t kNoChunk = SIZE_MAX;
};

}  // namespace pak
