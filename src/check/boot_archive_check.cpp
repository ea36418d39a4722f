// The boot pack's archive checked as a bake writes it: index order and namespace ranges, one
// place for each entry's stored bytes, every compressed entry produced and counted.
#include "check/boot_archive_check.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <tuple>
#include <vector>

#include "common/byte_cursor.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace pak {

namespace {

// "eor/portal/0x1", as the loader names a file.
std::string entry_name(const QfaEntry& e) {
  auto ns = e.namespace_id();
  return fmt::format(
      "{}/{:#x}",
      ns ? std::string(ns->as_str())
         : quote(std::string_view(reinterpret_cast<const char*>(e.ns.data()), e.ns.size())),
      e.file_id);
}

// Reads the index of an opened boot pack in pieces and hands each record, decoded, to `f(i, e)`
// until it returns a problem. Memory stays one piece whatever count the header claims.
template <class F>
std::optional<std::string> for_each_index_record(const QfaReader& reader, int fd, F&& f) {
  constexpr std::uint64_t kPiece = 16 * 1024;
  const std::uint64_t count = reader.header().entry_count;
  Bytes piece;
  for (std::uint64_t first = 0; first < count; first += kPiece) {
    const std::uint64_t n = std::min(kPiece, count - first);
    piece.resize(static_cast<std::size_t>(n * kQfaEntrySize));
    // open() checked that the index lies within the file.
    const std::uint64_t at = reader.header().index_offset + first * kQfaEntrySize;
    if (auto r = pread_exact(fd, piece, at); !r) return r.error().to_string();
    ByteCursor c(piece);
    for (std::uint64_t i = first; i < first + n; ++i) {
      auto e = QfaEntry::read(c);
      if (!e) return fmt::format("index record {}: {}", i, e.error().cause_text());
      if (auto problem = f(static_cast<std::size_t>(i), *e)) return problem;
    }
  }
  return std::nullopt;
}

// Where an entry's stored bytes lie, and its index record.
struct Place {
  std::uint64_t offset;
  std::uint32_t comp_size;
  std::uint32_t index;
};

// The index as the loader reads it: each record in its namespace's range, in ascending key order
// with no key twice, its stored range within the file. Each record is checked as it is read, so
// an index of holes or zeros stops at its first record. Adds to `places` the place of each entry
// with stored bytes the loader reads, 16 bytes for every record that passed.
std::optional<std::string> check_index(const QfaReader& reader, int fd,
                                       std::vector<Place>& places) {
  const auto& spans = reader.spans();
  std::size_t span = 0;
  QfaEntry prev;
  return for_each_index_record(
      reader, fd, [&](std::size_t i, const QfaEntry& e) -> std::optional<std::string> {
        auto ns = e.namespace_id();
        if (!ns) return fmt::format("index record {}: {}", i, ns.error().to_string());
        while (span < spans.size() &&
               i >= spans[span].start_index + std::size_t{spans[span].entry_count})
          ++span;
        if (span == spans.size() || spans[span].ns != *ns)
          return fmt::format("index record {} ({}) lies outside its namespace's range", i,
                             entry_name(e));
        if (i > 0 && std::tie(prev.ns, prev.file_id) >= std::tie(e.ns, e.file_id))
          return fmt::format("index records {} ({}) and {} ({}) are not in ascending key order",
                             i - 1, entry_name(prev), i, entry_name(e));
        if (e.offset > reader.file_len() || e.comp_size > reader.file_len() - e.offset)
          return fmt::format(
              "entry {}: stored range out of bounds: offset {} + comp_size {} > "
              "file_len {}",
              entry_name(e), e.offset, e.comp_size, reader.file_len());
        if (e.comp_size > 0 && (e.flags & kQfaFlagSkipWholeLoad) == 0)
          places.push_back({e.offset, e.comp_size, static_cast<std::uint32_t>(i)});
        prev = e;
        return std::nullopt;
      });
}

// Stored bytes used by two entries would make the loader produce them twice. Sorts `places`.
std::optional<std::string> check_places_apart(const QfaReader& reader, std::vector<Place>& places) {
  std::ranges::sort(places, [](const Place& a, const Place& b) {
    return std::pair(a.offset, a.index) < std::pair(b.offset, b.index);
  });
  for (std::size_t k = 1; k < places.size(); ++k) {
    const Place& a = places[k - 1];
    const Place& b = places[k];
    if (a.offset + a.comp_size > b.offset) {
      auto ea = reader.read_entry_at(a.index);
      auto eb = reader.read_entry_at(b.index);
      if (!ea || !eb) return (ea ? eb : ea).error().to_string();
      return fmt::format(
          "entries {} and {} share stored bytes (offset {}): a bake stores each "
          "entry's bytes once",
          entry_name(*ea), entry_name(*eb), b.offset);
    }
  }
  return std::nullopt;
}

// Each entry the loader reads produced once, counted and not kept: a compressed entry must
// decompress to its size, an uncompressed one be stored at its size.
std::optional<std::string> check_contents(const QfaReader& reader, int fd, ZstdDecompressor& zstd) {
  Bytes stored;
  return for_each_index_record(
      reader, fd, [&](std::size_t, const QfaEntry& e) -> std::optional<std::string> {
        if (e.flags & kQfaFlagSkipWholeLoad) return std::nullopt;
        if ((e.flags & kQfaFlagZstd) == 0) {
          if (e.comp_size != e.size)
            return fmt::format("entry {}: stored as {} bytes, its size says {}", entry_name(e),
                               e.comp_size, e.size);
          return std::nullopt;  // its bytes were hashed with the file
        }
        stored.resize(e.comp_size);
        if (auto r = pread_exact(fd, stored, e.offset); !r) return r.error().to_string();
        auto produced = zstd.measure(stored, e.size);
        if (!produced)
          return produced.error() == ZstdDecompressor::Failure::OutOfMemory
                     ? fmt::format("entry {}: {}", entry_name(e),
                                   IoError::from_errno(ENOMEM).to_string())
                     : DatError::decompression_failed(e.file_id).to_string();
        if (*produced != e.size)
          return fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                             e.file_id, e.size, *produced);
        return std::nullopt;
      });
}

}  // namespace

std::optional<std::string> check_boot_archive(const QfaReader& reader, int fd,
                                              ZstdDecompressor& zstd) {
  std::vector<Place> places;
  if (auto problem = check_index(reader, fd, places)) return problem;
  if (auto problem = check_places_apart(reader, places)) return problem;
  std::vector<Place>().swap(places);  // the contents are checked in the index's memory alone
  return check_contents(reader, fd, zstd);
}

// A hole (bytes never written) in the part of an archive file where its header places the
// namespace table and the index, when the file system tells; the finding's detail.
std::optional<std::string> hole_in_index(int fd, std::uint64_t file_size) {
  std::array<std::uint8_t, kQfaHeaderSize> raw;
  if (!pread_exact(fd, raw, 0)) return std::nullopt;  // too short: the reader says so
  ByteCursor c(raw);
  const auto header = QfaHeader::read(c);
  if (!header || header->magic != kQfaMagic || header->version != kQfaVersion ||
      header->index_offset > file_size || header->metadata_size > header->index_offset)
    return std::nullopt;
  const std::uint64_t begin = header->index_offset - header->metadata_size;
  const std::uint64_t end =
      std::min(file_size, header->index_offset + kQfaEntrySize * header->entry_count);
  if (begin >= end) return std::nullopt;
  const off_t hole = ::lseek(fd, static_cast<off_t>(begin), SEEK_HOLE);
  ::lseek(fd, 0, SEEK_SET);  // the file is hashed from its beginning next
  if (hole < 0 || static_cast<std::uint64_t>(hole) >= end) return std::nullopt;
  return fmt::format(
      "a hole (bytes never written) at offset {}, within its namespace table and index ({} to "
      "{}): a boot pack is written whole",
      hole, begin, end);
}

}  // namespace pak
