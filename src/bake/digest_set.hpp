// A set of digests or digest prefixes, for telling the first file of each distinct content.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace pak {

// Open addressing over the key's own first 8 bytes, which are already uniformly spread (a
// digest's bytes): N bytes per slot, at most half full.
template <std::size_t N>
class DigestSet {
  static_assert(N >= sizeof(std::uint64_t), "keys are placed by their first 8 bytes");

 public:
  using Key = std::array<std::uint8_t, N>;
  // True when the key was not in the set before.
  bool insert(const Key& p) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (insert_into(slots_, p)) {
      ++size_;
      return true;
    }
    return false;
  }
  std::uint64_t size() const { return size_; }

 private:
  struct Slot {
    Key prefix;
    bool used;
  };
  static std::uint64_t hash(const Key& p) {
    std::uint64_t h;
    std::memcpy(&h, p.data(), sizeof h);
    return h;
  }
  static bool insert_into(std::vector<Slot>& slots, const Key& p) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(p) & mask;; i = (i + 1) & mask) {
      if (!slots[i].used) {
        slots[i] = Slot{p, true};
        return true;
      }
      if (slots[i].prefix == p) return false;
    }
  }
  void grow() {
    std::vector<Slot> bigger(std::max<std::size_t>(1024, slots_.size() * 2));
    for (const auto& s : slots_)
      if (s.used) insert_into(bigger, s.prefix);
    slots_ = std::move(bigger);
  }
  std::vector<Slot> slots_;
  std::uint64_t size_ = 0;
};

}  // namespace pak
