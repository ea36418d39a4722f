// QfaImage builds the bytes of a QFA archive in memory, field by field, including malformed ones:
// header fields, the namespace records and the index are written exactly as given (no sorting,
// no deduplication), so tests and fuzz seeds can reach every check of the reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/qfa_format.hpp"

namespace pak {

class QfaImage {
 public:
  // A label as its zero-padded 32 bytes, unvalidated (longer labels are cut at 32 bytes).
  static std::array<std::uint8_t, 32> label(std::string_view text);

  // Appends bytes to the data area (which starts right after the header) and returns their
  // absolute offset.
  std::uint64_t add_data(std::span<const std::uint8_t> bytes);

  // Appends the data and an index record for it: stored as is, or, when `compress` is set, as
  // one zstd frame (level 3) with flag bit 0. Returns the record, which may be edited through
  // entries().
  QfaEntry& add_file(std::string_view ns, std::uint32_t file_id, std::span<const std::uint8_t> data,
                     bool compress = false, std::uint8_t extra_flags = 0);

  // Appends an index record exactly as given.
  QfaEntry& add_entry(const QfaEntry& e);
  std::vector<QfaEntry>& entries() { return entries_; }

  // Appends a namespace record exactly as given. When no record is ever added, build() derives
  // them from the index: one per run of equal namespace bytes, in index order.
  void add_namespace(std::string_view ns, std::uint32_t start_index, std::uint32_t count);
  void add_namespace_raw(const QfaNamespaceIndexEntry& r);

  // Sorts the index by (namespace bytes, file id), as the stream writer does.
  void sort_index();

  // Header fields that override the computed ones.
  std::optional<std::array<std::uint8_t, 4>> magic;
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> entry_count;
  std::optional<std::uint64_t> index_offset;
  std::optional<std::uint32_t> metadata_size;
  // Overrides the namespace count written at the start of the metadata.
  std::optional<std::uint32_t> namespace_count;
  // Leaves the metadata out entirely (metadata_size then computes as 0).
  bool omit_metadata = false;
  // Bytes appended after the index.
  std::vector<std::uint8_t> trailer;

  // Header, data, metadata, index, trailer.
  std::vector<std::uint8_t> build() const;

 private:
  std::vector<std::uint8_t> data_;
  std::vector<QfaEntry> entries_;
  std::vector<QfaNamespaceIndexEntry> namespaces_;
};

}  // namespace pak
