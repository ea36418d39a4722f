// The namespace catalog written: its records as LEB128 deltas and digest prefixes, and its body.
#include "manifest/catalog.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace pak {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'F', 'N', 'S'};
constexpr std::uint8_t kTrailer[4] = {'S', 'N', 'F', 'Q'};
constexpr std::size_t kHeaderSize = 16;

// Writes little-endian, so 0x01020304 becomes bytes 04 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Unsigned LEB128 stores 7 bits per byte, low bits first, with the top bit set on every byte
// except the last. For example, 300 becomes 0xAC 0x02. `out` must have room for up to 10 bytes.
std::size_t write_leb128(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Counts the bytes write_leb128 would produce: 127 takes 1 byte, 128 takes 2 and 300 takes 2.
std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// The full-digest flag is refused only when there are entries, so an empty catalog may carry any
// flags.
IoResult<Bytes> encode_catalog_body(std::uint8_t flags, std::span<const CatalogEntry> entries) {
  if (entries.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(IoError::other(
        fmt::format("too many catalog entries: {} (at most 4294967295)", entries.size())));
  if (!entries.empty() && (flags & kCatalogFlagFullSha256) != 0)
    return std::unexpected(IoError::other("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec"));

  // One pass checks the order and measures the records, so the buffer is allocated once at its
  // final size.
  std::size_t total = kHeaderSize;
  std::uint32_t prev = 0;
  for (const CatalogEntry& e : entries) {
    // Equal ids pass the check and get a delta of 0. Only a decrease is rejected. Ids 5, 9, 9 are
    // written as deltas 5, 4, 0.
    if (e.file_id < prev)
      return std::unexpected(IoError::other("entries must be sorted ascending by file_id"));
    total += leb128_size(e.file_id - prev) + e.digest_prefix.size() + leb128_size(e.size);
    prev = e.file_id;
  }

  // `body` starts zero-filled, so header bytes 6..7 and 12..15 need no explicit write.
  Bytes body(total);
  std::uint8_t* p = body.data();
  std::memcpy(p, kMagic, 4);
  p[4] = kCatalogVersion;
  p[5] = flags;
  put_u32(p + 8, static_cast<std::uint32_t>(entries.size()));  // 6..7 and 12..15 stay zero
  p += kHeaderSize;
  prev = 0;
  for (const CatalogEntry& e : entries) {
    p += write_leb128(e.file_id - prev, p);
    p = std::copy(e.digest_prefix.begin(), e.digest_prefix.end(), p);
    p += write_leb128(e.size, p);
    prev = e.file_id;
  }
  return body;
}

NamespaceCatalog::NamespaceCatalog(std::string label, std::uint8_t flags,
                                   std::vector<CatalogEntry> entries)
    : label_(std::move(label)), flags_(flags), entries_(std::move(entries)) {
  // The stable sort makes the order check in encode_catalog_body always pass for entries that come
  // through this class, and keeps the given order among equal ids.
  std::stable_sort(
      entries_.begin(), entries_.end(),
      [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
}

IoResult<Bytes> NamespaceCatalog::encode_body() const {
  return encode_catalog_body(flags_, entries_);
}

// Writes the body, its CRC-32 (zlib, seed 0, little-endian) and the reversed magic as a trailer. A
// body error writes nothing. A later sink error returns after the earlier parts are already
// written.
IoResult<void> NamespaceCatalog::write_to(ByteSink& sink) const {
  auto body = encode_body();
  if (!body) return std::unexpected(std::move(body).error());
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, body->data(), body->size()));
  std::uint8_t crc_bytes[4];
  put_u32(crc_bytes, crc);
  if (auto r = write_all(sink, *body); !r) return r;
  if (auto r = write_all(sink, crc_bytes); !r) return r;
  return write_all(sink, kTrailer);
}

}  // namespace pak
