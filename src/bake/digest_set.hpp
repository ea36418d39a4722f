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
// digest's bytes), at most half full. A slot holds no key, only the index of an item that has it:
// `key_of(index)` gives the key back. Four bytes a slot instead of the key's own size: at a
// million files the set is held while the bake holds the most.
template <std::size_t N, class KeyOf>
class DigestSet {
  static_assert(N >= sizeof(std::uint64_t), "keys are placed by their first 8 bytes");

 public:
  using Key = std::array<std::uint8_t, N>;
  // Room for `expected` keys from the start, so that the set never holds two tables at once.
  DigestSet(std::size_t expected, KeyOf key_of) : key_of_(std::forward<KeyOf>(key_of)) {
    std::size_t slots = 1024;
    while (slots < 2 * (expected + 1)) slots *= 2;
    slots_.assign(slots, kEmpty);
  }
  // True when the key of item `index` was not in the set before. `index` is below 2^32 - 1.
  bool insert(std::uint32_t index) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (insert_into(slots_, index)) {
      ++size_;
      return true;
    }
    return false;
  }
  std::uint64_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::uint64_t hash(const Key& k) {
    std::uint64_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
  bool insert_into(std::vector<std::uint32_t>& slots, std::uint32_t index) const {
    const Key& key = key_of_(index);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (slots[i] == kEmpty) {
        slots[i] = index;
        return true;
      }
      if (key_of_(slots[i]) == key) return false;
    }
  }
  void grow() {
    std::vector<std::uint32_t> bigger(std::max<std::size_t>(1024, slots_.size() * 2), kEmpty);
    for (const auto s : slots_)
      if (s != kEmpty) insert_into(bigger, s);
    slots_ = std::move(bigger);
  }
  KeyOf key_of_;
  std::vector<std::uint32_t> slots_;
  std::uint64_t size_ = 0;
};

}  // namespace pak
