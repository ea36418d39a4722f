// The hashing thread that runs beside the loading of the input.
#include "bake/item_hasher.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace pak {

PrefixBlocks& PrefixBlocks::operator=(PrefixBlocks&& o) noexcept {
  if (this != &o) {
    release();
    blocks_ = std::exchange(o.blocks_, {});
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void PrefixBlocks::release() {
  for (DigestPrefix* b : blocks_) ::munmap(b, kPerBlock * sizeof(DigestPrefix));
  blocks_.clear();
  size_ = 0;
}

bool PrefixBlocks::push_back(const DigestPrefix& p) {
  // A new 1 MiB mapping is taken only when every block is full; for example, at size_ 65536 with
  // one block, a second one is mapped.
  if (size_ == blocks_.size() * kPerBlock) {
    void* b = ::mmap(nullptr, kPerBlock * sizeof(DigestPrefix), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b == MAP_FAILED) return false;
    // If growing the block list throws, the fresh mapping is unmapped so that it does not leak.
    try {
      blocks_.push_back(static_cast<DigestPrefix*>(b));
    } catch (const std::bad_alloc&) {
      ::munmap(b, kPerBlock * sizeof(DigestPrefix));
      return false;
    }
  }
  // Index 70000 goes to block 1, slot 4464.
  blocks_[size_ / kPerBlock][size_ % kPerBlock] = p;
  ++size_;
  return true;
}

ItemHasher::ItemHasher() : thread_([this] { run(); }) {}

ItemHasher::~ItemHasher() {
  if (!thread_.joinable()) return;
  {
    // Nothing more is hashed: the bytes may go away once the thread is joined.
    std::lock_guard lock(mutex_);
    // stop_ makes the thread return at once, even with files still in the ring.
    stop_ = true;
  }
  more_.notify_one();
  thread_.join();
}

void ItemHasher::push(std::span<const std::uint8_t> bytes) {
  batch_[batched_++] = bytes;
  if (batched_ == kBatch) hand_over();
}

void ItemHasher::hand_over() {
  if (batched_ == 0) return;
  {
    std::unique_lock lock(mutex_);
    // Waits until the whole batch fits in the ring, so at most kRing files are ever unhashed; for
    // example, with kBatch 64 the loader blocks while more than 4032 are still waiting. After a
    // failure the batch is dropped.
    space_.wait(lock, [&] { return failed_ || tail_ - head_ + batched_ <= kRing; });
    if (!failed_) {
      for (std::size_t k = 0; k < batched_; ++k) ring_[(tail_ + k) % kRing] = batch_[k];
      tail_ += batched_;
    }
  }
  batched_ = 0;
  more_.notify_one();
}

void ItemHasher::wait_hashed(std::uint64_t n) {
  hand_over();
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return failed_ || head_ >= n; });
}

void ItemHasher::run() {
  Sha256 sha;
  std::array<std::span<const std::uint8_t>, kBatch> work{};
  for (;;) {
    std::size_t n = 0;
    {
      std::unique_lock lock(mutex_);
      more_.wait(lock, [&] { return stop_ || done_ || head_ < tail_; });
      // With done_ set, the thread keeps going until the ring is empty. stop_ ends it regardless.
      if (stop_ || head_ == tail_) return;  // stopped, or done with everything handed over
      n = static_cast<std::size_t>(std::min<std::uint64_t>(tail_ - head_, kBatch));
      for (std::size_t k = 0; k < n; ++k) work[k] = ring_[(head_ + k) % kRing];
    }
    bool ok = true;
    // Hashing runs outside the lock, so the loader can hand over more in the meantime.
    for (std::size_t k = 0; k < n && ok; ++k)
      ok = prefixes_.push_back(digest_prefix(sha.digest(work[k])));
    {
      std::lock_guard lock(mutex_);
      // head_ moves only after the prefixes are stored. This is why wait_hashed may release bytes
      // once head_ passes them.
      if (ok)
        head_ += n;
      else
        failed_ = true;
    }
    space_.notify_one();
    if (!ok) return;
  }
}

std::optional<PrefixBlocks> ItemHasher::finish() {
  hand_over();
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  more_.notify_one();
  thread_.join();
  // Reading failed_ without the lock is fine because the thread has been joined.
  if (failed_) return std::nullopt;
  return std::move(prefixes_);
}

}  // namespace pak
