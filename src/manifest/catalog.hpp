// The namespace catalog: a compact binary index from file id to content address and size, one
// file per namespace.
//
// Layout (little-endian): "QFNS", version 1, flags, 2 zero bytes, u32 entry count, 4 zero bytes;
// then one record per entry in ascending file-id order: LEB128 file-id delta from the previous
// record (the first record's delta is its id), the 16-byte digest prefix, LEB128 size; then the
// CRC-32 (zlib's) of everything before it as u32 and the trailer "SNFQ".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "dat/namespace.hpp"
#include "manifest/byte_sink.hpp"
#include "manifest/digest.hpp"

namespace pak {

inline constexpr std::uint8_t kCatalogVersion = 1;
// Records would carry full 32-byte digests; this encoder does not produce that form.
inline constexpr std::uint8_t kCatalogFlagFullSha256 = 1;
// The largest file a bake stores: an archive entry's size and a data file's declared size are
// 32-bit numbers, so every file, and so every shard and catalog record, is shorter than 4 GiB.
inline constexpr std::uint64_t kMaxStoredFileSize = 0xFFFFFFFFu;

// One file of a namespace.
struct CatalogEntry {
  DigestPrefix digest_prefix{};
  std::uint64_t size = 0;
  std::uint32_t file_id = 0;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// Appends `value` as unsigned LEB128 (1 to 10 bytes) at `out`; returns the number of bytes.
std::size_t write_leb128(std::uint64_t value, std::uint8_t* out);
// The number of bytes write_leb128 produces for `value`.
std::size_t leb128_size(std::uint64_t value);

// Header and records of a catalog of these entries, without checksum and trailer. Refuses entries
// that are not in ascending file-id order ("entries must be sorted ascending by file_id") and,
// when there is at least one entry, the full-digest flag ("CATALOG_FLAG_FULL_SHA256 not supported
// in obj 3 codec").
IoResult<Bytes> encode_catalog_body(std::uint8_t flags, std::span<const CatalogEntry> entries);

class NamespaceCatalog {
 public:
  // Takes both over and sorts the entries by file id (stable: equal ids keep their order).
  NamespaceCatalog(std::string label, std::uint8_t flags, std::vector<CatalogEntry> entries);

  const std::string& label() const { return label_; }
  std::uint8_t flags() const { return flags_; }
  std::span<const CatalogEntry> entries() const { return entries_; }

  // Header and records, in one buffer sized exactly before it is filled.
  IoResult<Bytes> encode_body() const;
  // Writes body, CRC-32 and trailer, each completely, to an already open destination, which is
  // neither flushed nor closed. What was written before an error stays written.
  IoResult<void> write_to(ByteSink& sink) const;
  IoResult<void> write_to(int fd) const {
    FdSink sink(fd);
    return write_to(sink);
  }

 private:
  std::string label_;
  std::uint8_t flags_;
  std::vector<CatalogEntry> entries_;
};

}  // namespace pak
