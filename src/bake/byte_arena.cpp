// The byte arena: large mapped chunks that hold many byte strings for the arena's lifetime.
#include "bake/byte_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace pak {

namespace {

constexpr std::size_t kChunkSize = std::size_t{64} << 20;
// Anything larger gets a mapping of its own, so a chunk never wastes more than this.
constexpr std::size_t kOwnMapping = kChunkSize / 4;
constexpr std::size_t kPage = 4096;

std::size_t round_to_pages(std::size_t n) {
  return (n + kPage - 1) / kPage * kPage;
}

IoError no_memory() {
  return IoError::from_errno(ENOMEM);
}

}  // namespace

void ByteArena::take(ByteArena& o) noexcept {
  chunks_ = std::move(o.chunks_);
  next_ = std::exchange(o.next_, nullptr);
  left_ = std::exchange(o.left_, 0);
  mapped_ = std::exchange(o.mapped_, 0);
  limit_ = o.limit_;
  open_ = std::exchange(o.open_, nullptr);
  open_size_ = std::exchange(o.open_size_, 0);
  open_chunk_ = std::exchange(o.open_chunk_, kNoChunk);
}

ByteArena& ByteArena::operator=(ByteArena&& o) noexcept {
  if (this != &o) {
    release();
    take(o);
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
  mapped_ = 0;
  open_ = nullptr;
  open_size_ = 0;
  open_chunk_ = kNoChunk;
}

IoResult<std::uint8_t*> ByteArena::map_chunk(std::size_t size) {
  size = round_to_pages(size);
  if (size > limit_ - std::min(limit_, mapped_)) return std::unexpected(no_memory());
  // Room for the record before mapping, so that a failed allocation leaks no mapping.
  if (chunks_.size() == chunks_.capacity()) {
    try {
      chunks_.reserve(std::max<std::size_t>(16, chunks_.size() * 2));
    } catch (const std::bad_alloc&) {
      return std::unexpected(no_memory());
    }
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
  // Only advice: without huge pages the chunk works the same, one fault per small page.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  chunks_.push_back(Chunk{static_cast<std::uint8_t*>(p), size});
  mapped_ += size;
  return static_cast<std::uint8_t*>(p);
}

IoResult<std::span<std::uint8_t>> ByteArena::resize_open(std::size_t n) {
  if (open_chunk_ != kNoChunk) {
    // A mapping of its own: grown or cut by the kernel, without copying.
    Chunk& c = chunks_[open_chunk_];
    const std::size_t want = round_to_pages(std::max<std::size_t>(n, 1));
    if (want > c.size && want - c.size > limit_ - std::min(limit_, mapped_))
      return std::unexpected(no_memory());
    if (want != c.size) {
      void* p = ::mremap(c.data, c.size, want, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) {
        if (want > c.size) return std::unexpected(IoError::from_errno(errno));
      } else {
        if (want > c.size) (void)::madvise(p, want, MADV_HUGEPAGE);
        mapped_ = mapped_ - c.size + want;
        c = Chunk{static_cast<std::uint8_t*>(p), want};
      }
    }
    open_ = c.data;
    open_size_ = n;
    return std::span<std::uint8_t>(open_, open_size_);
  }
  // In the shared chunk the open allocation starts at next_ and is claimed only when closed.
  if (n <= kOwnMapping && n <= left_) {
    open_ = next_;
    open_size_ = n;
    return std::span<std::uint8_t>(open_, open_size_);
  }
  // It moves: into a mapping of its own when large, else to the start of a new shared chunk (the
  // rest of the old one stays unused).
  const bool own = n > kOwnMapping;
  auto p = map_chunk(own ? n : kChunkSize);
  if (!p) return std::unexpected(std::move(p).error());
  if (open_size_ > 0) std::memcpy(*p, open_, std::min(open_size_, n));
  if (own) {
    open_chunk_ = chunks_.size() - 1;
  } else {
    next_ = *p;
    left_ = kChunkSize;
  }
  open_ = *p;
  open_size_ = n;
  return std::span<std::uint8_t>(open_, open_size_);
}

std::span<const std::uint8_t> ByteArena::close_open() {
  const std::span<const std::uint8_t> out(open_, open_size_);
  if (open_chunk_ == kNoChunk) {
    next_ += open_size_;
    left_ -= open_size_;
  }
  open_ = nullptr;
  open_size_ = 0;
  open_chunk_ = kNoChunk;
  return out;
}

IoResult<std::span<const std::uint8_t>> ByteArena::copy(std::span<const std::uint8_t> bytes) {
  (void)close_open();
  if (bytes.empty()) return std::span<const std::uint8_t>{};
  auto dst = resize_open(bytes.size());
  if (!dst) return std::unexpected(std::move(dst).error());
  std::memcpy(dst->data(), bytes.data(), bytes.size());
  return close_open();
}

}  // namespace pak
