// Storage for many byte strings that live as long as the arena: large chunks mapped once (and
// offered to the kernel as huge pages), so that a million files cost neither a million heap
// blocks nor a page fault every 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace pak {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&& o) noexcept
      : chunks_(std::move(o.chunks_)),
        next_(std::exchange(o.next_, nullptr)),
        left_(std::exchange(o.left_, 0)) {}
  ByteArena& operator=(ByteArena&& o) noexcept;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena();

  // A copy of `bytes` that stays valid, at the same address, until the arena is destroyed.
  // Throws std::bad_alloc when no memory can be mapped, as a container would.
  std::span<const std::uint8_t> copy(std::span<const std::uint8_t> bytes);

 private:
  struct Chunk {
    std::uint8_t* data;
    std::size_t size;
  };
  std::uint8_t* map_chunk(std::size_t size);
  void release();

  std::vector<Chunk> chunks_;
  std::uint8_t* next_ = nullptr;  // free space of the newest shared chunk
  std::size_t left_ = 0;
};

}  // namespace pak
