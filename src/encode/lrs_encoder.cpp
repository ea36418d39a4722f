// The encoder into the retail compressed-file form.
#include "encode/lrs_encoder.hpp"

#include <algorithm>
#include <limits>

namespace pak {

namespace {

constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMinMatch = 2;
constexpr std::size_t kMaxMatch = 17;
constexpr unsigned kHashBits = 14;
constexpr unsigned kMaxChain = 32;

// Hash of the two bytes at p: every match of the minimum length starts with an equal pair.
inline std::uint32_t pair_hash(const std::uint8_t* p) {
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
  return (v * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  const std::size_t n = data.size();
  std::vector<std::uint8_t> out;
  out.reserve(4 + n + n / 8 + 1);
  const auto size = static_cast<std::uint32_t>(n);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
  if (n == 0) return out;

  // head[h]: latest position whose pair hashes to h, plus one (0 = none); prev: the chain of
  // earlier positions with the same hash, within the window.
  std::vector<std::uint32_t> head(std::size_t{1} << kHashBits, 0);
  std::vector<std::uint32_t> prev(n, 0);
  auto insert = [&](std::size_t pos) {
    if (pos + 1 >= n) return;
    const std::uint32_t h = pair_hash(&data[pos]);
    prev[pos] = head[h];
    head[h] = static_cast<std::uint32_t>(pos + 1);
  };

  std::size_t flag_pos = 0;
  unsigned token = 8;  // tokens written under the current flag byte
  std::size_t pos = 0;
  while (pos < n) {
    if (token == 8) {
      flag_pos = out.size();
      out.push_back(0);
      token = 0;
    }
    std::size_t best_len = 0;
    std::size_t best_dist = 0;
    if (pos + kMinMatch <= n) {
      const std::size_t limit = std::min(kMaxMatch, n - pos);
      std::uint32_t cand = head[pair_hash(&data[pos])];
      for (unsigned steps = 0; cand != 0 && steps < kMaxChain; ++steps) {
        const std::size_t c = cand - 1;
        const std::size_t dist = pos - c;
        if (dist > kMaxDistance) break;
        // Overlapping matches are fine: the decoder copies byte by byte.
        std::size_t len = 0;
        while (len < limit && data[c + len] == data[pos + len]) ++len;
        if (len > best_len) {
          best_len = len;
          best_dist = dist;
          if (len == limit) break;
        }
        cand = prev[c];
      }
    }
    if (best_len >= kMinMatch) {
      out[flag_pos] |= static_cast<std::uint8_t>(0x80u >> token);
      out.push_back(static_cast<std::uint8_t>(best_dist & 0xFF));
      out.push_back(static_cast<std::uint8_t>(((best_dist >> 8) << 4) | (best_len - kMinMatch)));
      for (std::size_t k = 0; k < best_len; ++k) insert(pos + k);
      pos += best_len;
    } else {
      out.push_back(data[pos]);
      insert(pos);
      ++pos;
    }
    ++token;
  }
  return out;
}

}  // namespace pak
