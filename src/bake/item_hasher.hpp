// The SHA-256 of each file (its first 16 bytes, the key of a schema-2 shard) computed on a second
// thread while the input is still being loaded.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "manifest/digest.hpp"

namespace pak {

// Digest prefixes in blocks of 1 MiB, each a mapping of its own: given back to the system the
// moment they are freed, whichever thread filled them (a thread's own heap would keep them for
// the rest of the run, at the moment the bake holds the most).
class PrefixBlocks {
 public:
  PrefixBlocks() = default;
  PrefixBlocks(PrefixBlocks&& o) noexcept
      : blocks_(std::exchange(o.blocks_, {})), size_(std::exchange(o.size_, 0)) {}
  PrefixBlocks& operator=(PrefixBlocks&& o) noexcept;
  PrefixBlocks(const PrefixBlocks&) = delete;
  PrefixBlocks& operator=(const PrefixBlocks&) = delete;
  ~PrefixBlocks() { release(); }

  // False when no memory could be had for it.
  bool push_back(const DigestPrefix& p);
  std::size_t size() const { return size_; }
  const DigestPrefix& operator[](std::size_t i) const {
    return blocks_[i / kPerBlock][i % kPerBlock];
  }

 private:
  static constexpr std::size_t kPerBlock = std::size_t{1} << 16;
  void release();
  std::vector<DigestPrefix*> blocks_;
  std::size_t size_ = 0;
};

// Loading is reading and decoding; hashing is pure computation over bytes already in memory. On a
// machine with a second core the two overlap: push() hands each file's bytes to a thread that
// hashes them in the order pushed, and finish() waits for the last. The bytes must stay where they
// are until finish() returns or the hasher is destroyed (which stops the thread first). The hasher
// allocates nothing per file but its digest prefix (in blocks, never a copy of all of them); when
// that fails it stops, and finish() gives nothing: the caller hashes the files itself.
class ItemHasher {
 public:
  ItemHasher();
  ~ItemHasher();
  ItemHasher(const ItemHasher&) = delete;
  ItemHasher& operator=(const ItemHasher&) = delete;

  void push(std::span<const std::uint8_t> bytes);
  // The files pushed so far.
  std::uint64_t pushed() const { return tail_ + batched_; }
  // Hands over what is batched and waits until the first `n` files pushed are hashed (or the
  // thread has ended): their bytes may then be overwritten.
  void wait_hashed(std::uint64_t n);
  // The digest prefixes in the order pushed, or nothing when the thread ran out of memory.
  std::optional<PrefixBlocks> finish();

 private:
  static constexpr std::size_t kRing = 4096;  // files handed over and not yet hashed, at most
  static constexpr std::size_t kBatch = 64;   // files handed over at a time
  void run();
  void hand_over();

  std::mutex mutex_;
  std::condition_variable more_;   // the thread waits for files
  std::condition_variable space_;  // the loader waits for room in the ring
  std::array<std::span<const std::uint8_t>, kRing> ring_{};
  std::uint64_t head_ = 0, tail_ = 0;  // taken by the thread, handed over by the loader
  bool done_ = false;                  // finish(): hash what was handed over, then end
  bool stop_ = false;                  // the destructor: end now
  bool failed_ = false;                // the thread ran out of memory and ended
  // The loader's files not handed over yet.
  std::array<std::span<const std::uint8_t>, kBatch> batch_{};
  std::size_t batched_ = 0;
  PrefixBlocks prefixes_;  // the thread's until it is joined
  std::thread thread_;     // last: started once everything it uses exists
};

}  // namespace pak
