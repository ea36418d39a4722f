// QfaReader: the archive opened and checked once, index records and files served on demand.
#include "archive/qfa_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "common/result.hpp"
#include "common/try.hpp"

namespace pak {

namespace {

// Reads the namespace metadata into spans, checking that they are sorted and cover the index
// exactly once.
DatResult<std::vector<NamespaceSpan>> read_spans(const ReadFile& file, std::uint64_t meta_offset,
                                                 std::uint32_t meta_size,
                                                 std::uint32_t entry_count) {
  // Empty metadata gives no spans. open rejects that case whenever the archive has entries.
  std::vector<NamespaceSpan> spans;
  if (meta_size == 0) return spans;
  // The count first: the records are read only once it agrees with the header's size, and then in
  // pieces, each checked before the next is read, so that a file whose metadata is mostly holes
  // or zeros costs one piece, not its size.
  std::array<std::uint8_t, 4> count_bytes;
  // Metadata shorter than its count fails reading it, as a record cut short does.
  const auto count_span = std::span(count_bytes).first(std::min<std::size_t>(4, meta_size));
  PAK_CHECK(file.read_exact_at(count_span, meta_offset));
  ByteCursor count_cursor(count_span);
  const auto count = PAK_TRY(count_cursor.read<std::uint32_t>());
  // Computed in 64 bits so that any u32 count fits; for example, a count of 3 requires 4 + 120 =
  // 124 bytes.
  const std::uint64_t required = 4 + kQfaNamespaceRecordSize * std::uint64_t{count};
  if (meta_size != required)
    return std::unexpected(DatError::corruption(
        fmt::format("QFA metadata size mismatch: header says {}, metadata contents require {}",
                    meta_size, required)));
  // Pieces of 1024 records, that is 40960 bytes each.
  constexpr std::uint32_t kPieceRecords = 1024;
  Bytes piece;
  // The cursor starts on an empty piece and is replaced at k = 0, before any record is read.
  ByteCursor c(piece);
  std::uint32_t expected = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    // For a count of 2500, pieces start at k = 0, 1024 and 2048, holding 1024, 1024 and 452
    // records, read from meta_offset + 4 + 40*k.
    if (k % kPieceRecords == 0) {
      const std::uint32_t n = std::min(kPieceRecords, count - k);
      piece.resize(kQfaNamespaceRecordSize * n);
      PAK_CHECK(file.read_exact_at(piece, meta_offset + 4 + kQfaNamespaceRecordSize * k));
      // The cursor is rebuilt after each refill because resizing may move the piece's storage.
      c = ByteCursor(piece);
    }
    const auto rec = PAK_TRY(rec::read<QfaNamespaceIndexEntry>(c));
    const auto ns = PAK_TRY(ResourceNamespace::from_bytes(rec.ns));
    // Strictly increasing, so duplicate labels are rejected too. find_entry's lower_bound over the
    // spans depends on this order.
    if (k >= 1 && spans.back().ns >= ns)
      return std::unexpected(DatError::corruption("QFA namespace metadata is not strictly sorted"));
    // The first span must start at 0, and each later span must start where the previous one ended.
    if (rec.start_index != expected)
      return std::unexpected(DatError::corruption(
          fmt::format("QFA namespace metadata is not contiguous: expected start {}, found {}",
                      expected, rec.start_index)));
    const std::uint64_t end = std::uint64_t{rec.start_index} + rec.entry_count;
    // Rejecting ends past the u32 range lets find_entry compute start + count - 1 in 32 bits.
    if (end > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(DatError::corruption("QFA namespace span overflow"));
    if (end > entry_count)
      return std::unexpected(DatError::corruption(
          fmt::format("QFA namespace span exceeds total entry count ({} > {})", end, entry_count)));
    // Grows with records read and checked, never reserved from the count.
    spans.push_back(NamespaceSpan{ns, rec.start_index, rec.entry_count});
    expected = static_cast<std::uint32_t>(end);
  }
  // The spans must cover the whole index. A zero record count with a nonzero entry count fails
  // here.
  if (expected != entry_count)
    return std::unexpected(DatError::corruption(
        fmt::format("QFA namespace metadata covered {} entries but header declares {}", expected,
                    entry_count)));
  return spans;
}

DatResult<QfaEntry> decode_entry(std::span<const std::uint8_t> raw) {
  ByteCursor c(raw);
  // A span shorter than one record fails inside rec::read.
  return PAK_TRY(rec::read<QfaEntry>(c));
}

}  // namespace

// Checks run in order: header, magic, version, index range, metadata range, then the span records.
// Only a reader that passes all of them is built, holding the file, the header, the length and the
// spans.
DatResult<QfaReader> QfaReader::open(const std::filesystem::path& path) {
  auto opened = ReadFile::open(path);
  if (!opened) return std::unexpected(DatError::path_error(path, opened.error()));
  ReadFile file = std::move(*opened);

  std::array<std::uint8_t, kQfaHeaderSize> raw;
  // A file shorter than 24 bytes fails this read.
  PAK_CHECK(file.read_exact_at(raw, 0));
  ByteCursor c(raw);
  const auto header = PAK_TRY(rec::read<QfaHeader>(c));
  if (header.magic != kQfaMagic) return std::unexpected(DatError::invalid_magic("QFA"));
  if (header.version != kQfaVersion)
    return std::unexpected(DatError::unsupported_version(header.version));
  const auto file_len = PAK_TRY(file.length());

  // Past this cap the index would not fit in 32 bits. The largest allowed count, 71582788, gives
  // 4294967280 bytes.
  if (header.entry_count > kQfaMaxEntries)
    return std::unexpected(DatError::corruption("QFA index size overflow"));
  const std::uint64_t index_size = kQfaEntrySize * header.entry_count;
  // Checked before adding, so the sum cannot wrap.
  if (header.index_offset > std::numeric_limits<std::uint64_t>::max() - index_size)
    return std::unexpected(DatError::corruption("QFA index range overflow"));
  const std::uint64_t index_end = header.index_offset + index_size;
  if (index_end > file_len)
    return std::unexpected(DatError::corruption(
        fmt::format("QFA index extends beyond file size ({} > {})", index_end, file_len)));
  if (header.index_offset < header.metadata_size)
    return std::unexpected(DatError::corruption("QFA metadata offset underflow"));
  // The metadata ends exactly where the index begins. For example, index_offset 1000 with
  // metadata_size 124 puts the metadata at 876.
  const std::uint64_t meta_offset = header.index_offset - header.metadata_size;
  if (meta_offset < kQfaHeaderSize)
    return std::unexpected(DatError::corruption(
        fmt::format("QFA metadata offset {} is within header area", meta_offset)));
  if (header.entry_count > 0 && header.metadata_size == 0)
    return std::unexpected(
        DatError::corruption("QFA v2 archives with entries must include namespace metadata"));

  auto spans = PAK_TRY(read_spans(file, meta_offset, header.metadata_size, header.entry_count));
  return QfaReader(std::move(file), header, file_len, std::move(spans));
}

// The position is computed in 64-bit arithmetic from the stored index offset.
DatResult<QfaEntry> QfaReader::read_entry_at(std::uint32_t index) const {
  std::array<std::uint8_t, kQfaEntrySize> raw;
  PAK_CHECK(file_.read_exact_at(raw, header_.index_offset + kQfaEntrySize * index));
  return decode_entry(raw);
}

// The keyed search shared by single lookups and whole-archive loading; `read_entry(i)` supplies
// the index record at position i, from the file or from an in-memory copy.
template <class ReadEntry>
DatResult<QfaEntry> QfaReader::find_entry(std::string_view ns, std::uint32_t file_id,
                                          const ReadEntry& read_entry) const {
  const auto label = PAK_TRY(ResourceNamespace::make(ns));
  // The spans are sorted by label, as checked at open, so lower_bound finds the label's only span
  // if there is one.
  auto it = std::ranges::lower_bound(spans_, label, {}, &NamespaceSpan::ns);
  if (it == spans_.end() || it->ns != label || it->entry_count == 0)
    return std::unexpected(DatError::not_found(file_id));
  // The spans were checked at open to end within a 32-bit entry count, so hi cannot overflow.
  std::uint32_t lo = it->start_index;
  // `hi` is inclusive: the last position of the span.
  std::uint32_t hi = it->start_index + it->entry_count - 1;
  while (lo <= hi) {
    // Written this way so the midpoint never overflows.
    const std::uint32_t mid = lo + (hi - lo) / 2;
    auto entry = PAK_TRY(read_entry(mid));
    // The search finds an id only when the file ids within the span are in ascending order.
    if (entry.file_id == file_id) return entry;
    if (entry.file_id < file_id) {
      lo = mid + 1;
    } else {
      // Stops at the span's first position, because hi = mid - 1 would leave the span, and at
      // position 0 would wrap to the largest u32.
      if (mid == it->start_index) break;
      hi = mid - 1;
    }
  }
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<void> QfaReader::read_contents(const QfaEntry& e, std::uint32_t file_id,
                                         OutputBuffer& out) const {
  if (e.offset > std::numeric_limits<std::uint64_t>::max() - e.comp_size)
    return std::unexpected(DatError::corruption(
        fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}", file_id,
                    e.offset, e.comp_size)));
  // The stored bytes, offset plus comp_size, must lie inside the file.
  if (e.offset + e.comp_size > file_len_)
    return std::unexpected(DatError::corruption(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}", file_id,
        e.offset, e.comp_size, file_len_)));
  // Both reads are bounded by the file length checked above.
  if ((e.flags & kQfaFlagZstd) == 0) {
    // A record without the zstd flag is copied as is: comp_size bytes, with `size` not consulted.
    const auto dst = PAK_TRY(out.resize(e.comp_size));
    PAK_CHECK(file_.read_exact_at(dst, e.offset));
    return {};
  }
  // stored_ is a buffer kept by the reader and reused for the compressed bytes of each call.
  VectorOutput stored(stored_);
  PAK_CHECK(stored.resize(e.comp_size));
  PAK_CHECK(file_.read_exact_at(stored_, e.offset));
  // Running out of memory is reported as ENOMEM; every other decoder failure becomes
  // decompression_failed for the id.
  if (auto r = zstd_.decompress_into(stored_, e.size, out); !r) {
    if (r.error() == ZstdDecompressor::Failure::OutOfMemory)
      return std::unexpected(DatError(IoError::from_errno(ENOMEM)));
    return std::unexpected(DatError::decompression_failed(file_id));
  }
  // The decompressed length must equal the recorded size exactly.
  if (out.bytes().size() != e.size)
    return std::unexpected(DatError::corruption(
        fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", file_id, e.size,
                    out.bytes().size())));
  return {};
}

DatResult<Bytes> QfaReader::get_file_in_namespace(std::string_view ns,
                                                  std::uint32_t file_id) const {
  // A single lookup reads index records from the file one at a time, one per step of the search.
  const auto entry =
      PAK_TRY(find_entry(ns, file_id, [this](std::uint32_t i) { return read_entry_at(i); }));
  Bytes out;
  VectorOutput buffer(out);
  PAK_CHECK(read_contents(entry, file_id, buffer));
  return out;
}

Result<void, QfaLoadError> QfaReader::load_all(const LoadCallback& on_file) const {
  Bytes data;
  VectorOutput buffer(data);
  // Each file's bytes are moved out to on_file, so the next file is read into a moved-from vector.
  return load_all(
      buffer, [&](const QfaEntry& entry, const ResourceNamespace& ns,
                  std::span<const std::uint8_t>) { return on_file(entry, ns, std::move(data)); });
}

Result<void, QfaLoadError> QfaReader::load_all(OutputBuffer& buffer,
                                               const FilledCallback& on_file) const {
  using Stage = QfaLoadError::Stage;
  // Builds the error from the stage, the namespace text and the id, which are empty and 0 when not
  // yet known.
  const auto fail = [](Stage stage, std::string ns, std::uint32_t id, DatError e) {
    return std::unexpected(QfaLoadError{stage, std::move(ns), id, std::move(e)});
  };
  // The whole index in memory, read in pieces of 64Ki records. open() checked that it lies
  // within the file, so the copy is bounded by the file's real size.
  constexpr std::uint64_t kPieceEntries = 64 * 1024;
  const std::uint64_t count = header_.entry_count;
  Bytes index;
  // The whole index is sized at once, 60 bytes per entry. A failed allocation is reported at the
  // ReadEntry stage.
  if (auto r = VectorOutput(index).resize(kQfaEntrySize * count); !r)
    return fail(Stage::ReadEntry, {}, 0, DatError(r.error()));
  for (std::uint64_t first = 0; first < count; first += kPieceEntries) {
    // For 100000 entries, the pieces hold 65536 and then 34464 records.
    const std::uint64_t n = std::min(kPieceEntries, count - first);
    std::span<std::uint8_t> piece(index.data() + kQfaEntrySize * first, kQfaEntrySize * n);
    if (auto r = file_.read_exact_at(piece, header_.index_offset + kQfaEntrySize * first); !r)
      return fail(Stage::ReadEntry, {}, 0, DatError(r.error()));
  }
  // Positions past the copy are read from the file, exactly as read_entry_at would.
  const auto entry_at = [&](std::uint32_t i) -> DatResult<QfaEntry> {
    if (i >= count) return read_entry_at(i);
    return decode_entry(
        std::span<const std::uint8_t>(index).subspan(kQfaEntrySize * i, kQfaEntrySize));
  };

  // Entries go to on_file in index order.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = entry_at(i);
    if (!entry) return fail(Stage::ReadEntry, {}, 0, std::move(entry).error());
    // A flagged entry is neither fetched nor passed to on_file.
    if (entry->flags & kQfaFlagSkipWholeLoad) continue;
    auto ns = entry->namespace_id();
    if (!ns) return fail(Stage::Namespace, {}, entry->file_id, std::move(ns).error());
    // The entry is looked up again by namespace and id. If an id appears twice in a namespace, the
    // contents come from the record the search lands on, while on_file still gets the entry at
    // position i.
    auto found = find_entry(ns->as_str(), entry->file_id, entry_at);
    if (!found)
      return fail(Stage::Fetch, std::string(ns->as_str()), entry->file_id,
                  std::move(found).error());
    // The same buffer holds each file's bytes in turn.
    if (auto r = read_contents(*found, entry->file_id, buffer); !r)
      return fail(Stage::Fetch, std::string(ns->as_str()), entry->file_id, std::move(r).error());
    // A consumer error stops the load at this entry, and no later entry is read.
    if (auto r = on_file(*entry, *ns, buffer.bytes()); !r)
      return fail(Stage::Consumer, std::string(ns->as_str()), entry->file_id, std::move(r).error());
  }
  return {};
}

}  // namespace pak
