// The QFA archive's fixed-layout records (header, namespace record, index entry) and the limits
// of the format, shared by the reader, the stream writer and the raw image builder.
#pragma once

#include <array>
#include <cstdint>

#include "common/byte_cursor.hpp"
#include "common/byte_writer.hpp"
#include "dat/namespace.hpp"

namespace pak {

inline constexpr std::array<std::uint8_t, 4> kQfaMagic = {'Q', 'F', 'A', 0};
inline constexpr std::uint32_t kQfaVersion = 2;
inline constexpr std::uint64_t kQfaHeaderSize = 24;
inline constexpr std::uint64_t kQfaEntrySize = 60;
inline constexpr std::uint64_t kQfaNamespaceRecordSize = 40;
// The index size (60 bytes per entry) must fit in 32 bits, so this is the largest entry count a
// reader accepts.
inline constexpr std::uint32_t kQfaMaxEntries = 0xFFFFFFFFu / kQfaEntrySize;

// Entry flag bits.
inline constexpr std::uint8_t kQfaFlagZstd = 0x01;
inline constexpr std::uint8_t kQfaFlagSkipWholeLoad = 0x04;

// The 24-byte header at offset 0.
struct QfaHeader {
  std::array<std::uint8_t, 4> magic{};
  std::uint32_t version = 0;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t metadata_size = 0;

  static RecordResult<QfaHeader> read(ByteCursor& c);
  void write(ByteWriter& w) const;
};

// One 40-byte namespace record of the metadata: a span of consecutive index entries.
struct QfaNamespaceIndexEntry {
  std::array<std::uint8_t, ResourceNamespace::kSize> ns{};
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;

  static RecordResult<QfaNamespaceIndexEntry> read(ByteCursor& c);
  void write(ByteWriter& w) const;
};

// One 60-byte index record. `ns` holds the raw stored bytes, validated only by namespace_id().
struct QfaEntry {
  std::array<std::uint8_t, ResourceNamespace::kSize> ns{};
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t comp_size = 0;
  std::uint8_t flags = 0;
  std::uint8_t storage_id = 0;
  std::uint16_t reserved = 0;

  // The entry's namespace, validated as a stored label.
  DatResult<ResourceNamespace> namespace_id() const { return ResourceNamespace::from_bytes(ns); }

  static RecordResult<QfaEntry> read(ByteCursor& c);
  void write(ByteWriter& w) const;

  friend bool operator==(const QfaEntry&, const QfaEntry&) = default;
};

}  // namespace pak
