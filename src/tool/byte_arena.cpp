#include "tool/byte_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace pak {

namespace {

constexpr std::size_t kChunkSize = std::size_t{64} << 20;
// Anything larger gets a mapping of its own, so a chunk never wastes more than this.
constexpr std::size_t kOwnMapping = kChunkSize / 4;
constexpr std::size_t kPage = 4096;

}  // namespace

ByteArena& ByteArena::operator=(ByteArena&& o) noexcept {
  if (this != &o) {
    release();
    chunks_ = std::move(o.chunks_);
    next_ = std::exchange(o.next_, nullptr);
    left_ = std::exchange(o.left_, 0);
  }
  return *this;
}

ByteArena::~ByteArena() {
  release();
}

void ByteArena::release() {
  for (const auto& c : chunks_) ::munmap(c.data, c.size);
  chunks_.clear();
  next_ = nullptr;
  left_ = 0;
}

std::uint8_t* ByteArena::map_chunk(std::size_t size) {
  size = (size + kPage - 1) / kPage * kPage;
  // Room for the record before mapping, so that a failed allocation leaks no mapping.
  if (chunks_.size() == chunks_.capacity())
    chunks_.reserve(std::max<std::size_t>(16, chunks_.size() * 2));
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages the chunk works the same, one fault per small page.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  chunks_.push_back(Chunk{static_cast<std::uint8_t*>(p), size});
  return static_cast<std::uint8_t*>(p);
}

std::span<const std::uint8_t> ByteArena::copy(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  std::uint8_t* dst;
  if (n > kOwnMapping) {
    dst = map_chunk(n);
  } else {
    if (n > left_) {
      next_ = map_chunk(kChunkSize);
      left_ = kChunkSize;
    }
    dst = next_;
    next_ += n;
    left_ -= n;
  }
  std::memcpy(dst, bytes.data(), n);
  return {dst, n};
}

}  // namespace pak
