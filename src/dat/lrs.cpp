// The decoder of the retail compressed-file form.
#include "dat/lrs.hpp"

#include <algorithm>
#include <cstring>

namespace pak {

namespace {

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Upper bound of the output a body of `len` bytes can produce: every group of 17 body bytes
// (one flag byte, eight 2-byte back-references) yields at most 136 bytes.
std::uint64_t max_output_for_body(std::uint64_t len) {
  return (len / 17 + 1) * 136;
}

// Slack past the end lets a back-reference copy a fixed 17 bytes; only the first `length` of
// them are kept, and the slack is cut off at the end.
constexpr std::size_t kSlack = 17;

// The room decoding `stored` needs (the output bound plus the slack); 0 when nothing is decoded.
// The declared size may be up to 4 GiB; never more than the body can yield is reserved.
std::size_t output_room(std::span<const std::uint8_t> stored) {
  if (stored.size() < 4) return stored.size();
  const std::uint64_t size = read_u32_le(stored.data());
  const std::size_t len = stored.size() - 4;
  if (size == 0 || len == 0) return 0;
  return static_cast<std::size_t>(std::min(size, max_output_for_body(len))) + kSlack;
}

// Decodes into `dst`, which has output_room(stored) bytes; returns the length of the output.
std::size_t decode(std::span<const std::uint8_t> stored, std::span<std::uint8_t> dst_span) {
  if (stored.size() < 4) {
    std::ranges::copy(stored, dst_span.begin());
    return stored.size();
  }
  if (dst_span.empty()) return 0;
  const std::uint8_t* body = stored.data() + 4;
  const std::size_t len = stored.size() - 4;
  const std::size_t cap = dst_span.size() - kSlack;
  std::uint8_t* dst = dst_span.data();
  std::size_t n = 0;  // bytes decoded so far
  std::size_t i = 0;
  unsigned mask = 0;
  unsigned flags = 0;

  for (;;) {
    if (mask == 0) {
      flags = body[i++];
      mask = 0x80;
    }
    if (flags & mask) {
      if (i + 1 >= len) break;
      const unsigned b0 = body[i];
      const unsigned b1 = body[i + 1];
      const std::size_t distance = b0 | ((b1 & 0xF0u) << 4);
      if (distance == 0) break;
      // Nothing to copy from yet: the source would lie outside the output.
      if (n == 0) break;
      const std::size_t length = std::min<std::size_t>((b1 & 0x0Fu) + 2, cap - n);
      i += 2;
      if (distance >= kSlack && distance <= n) {
        std::memcpy(dst + n, dst + n - distance, kSlack);
        n += length;
      } else {
        // Byte by byte: each copied byte is appended before the next is read, so a distance
        // shorter than the length repeats the latest bytes; a distance reaching before the
        // start of the output copies the first byte until the output is long enough.
        for (std::size_t k = 0; k < length; ++k) {
          const std::size_t src = n >= distance ? n - distance : 0;
          dst[n] = dst[src];
          ++n;
        }
      }
      if (n == cap) break;
    } else {
      if (i >= len) break;
      dst[n++] = body[i++];
      if (n == cap) break;
    }
    mask >>= 1;
    if (i >= len) break;
  }
  return n;
}

}  // namespace

void decompress_lrs_into(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out) {
  out.resize(output_room(stored));
  out.resize(decode(stored, out));
}

IoResult<void> decompress_lrs_into(std::span<const std::uint8_t> stored, OutputBuffer& out) {
  auto room = out.resize(output_room(stored));
  if (!room) return std::unexpected(std::move(room).error());
  if (auto r = out.resize(decode(stored, *room)); !r) return std::unexpected(std::move(r).error());
  return {};
}

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> stored) {
  std::vector<std::uint8_t> out;
  decompress_lrs_into(stored, out);
  return out;
}

}  // namespace pak
