// QfaImage: archive bytes built in memory field by field, malformed ones included.
#include "encode/qfa_image.hpp"

#include <algorithm>
#include <cstring>

#include "archive/zstd_codec.hpp"

namespace pak {

// Copies at most 32 bytes of the text and leaves the rest as the zeros from `out{}`, so "eor/cell"
// gives 8 text bytes then 24 zero bytes, and a 40-byte label keeps only its first 32.
std::array<std::uint8_t, 32> QfaImage::label(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), text.data(), std::min(text.size(), out.size()));
  return out;
}

// The offset is taken before the insert, so the first call returns kQfaHeaderSize and each later
// one returns the end of the previous data, which build() relies on by writing the data area right
// after the header.
std::uint64_t QfaImage::add_data(std::span<const std::uint8_t> bytes) {
  const std::uint64_t offset = kQfaHeaderSize + data_.size();
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return offset;
}

// The index record gets the original length as `size` and the stored length as `comp_size`, which
// are equal for stored data; `extra_flags` are kept and the zstd bit is OR-ed in on top.
QfaEntry& QfaImage::add_file(std::string_view ns, std::uint32_t file_id,
                             std::span<const std::uint8_t> data, bool compress,
                             std::uint8_t extra_flags) {
  QfaEntry e;
  e.ns = label(ns);
  e.file_id = file_id;
  e.size = static_cast<std::uint32_t>(data.size());
  e.flags = extra_flags;
  if (compress) {
    ZstdCompressor z(3);
    auto frame = z.compress(data);
    e.offset = add_data(*frame);
    e.comp_size = static_cast<std::uint32_t>(frame->size());
    e.flags |= kQfaFlagZstd;
  } else {
    e.offset = add_data(data);
    e.comp_size = e.size;
  }
  return add_entry(e);
}

// The returned reference points into the vector, so it stays usable only until the next record is
// appended.
QfaEntry& QfaImage::add_entry(const QfaEntry& e) {
  return entries_.emplace_back(e);
}

void QfaImage::add_namespace(std::string_view ns, std::uint32_t start_index, std::uint32_t count) {
  namespaces_.push_back(QfaNamespaceIndexEntry{label(ns), start_index, count});
}

void QfaImage::add_namespace_raw(const QfaNamespaceIndexEntry& r) {
  namespaces_.push_back(r);
}

// Namespaces compare as 32-byte arrays, byte by byte, and the sort is stable, so records with
// equal namespace and id keep the order they were added in.
void QfaImage::sort_index() {
  std::ranges::stable_sort(entries_, [](const QfaEntry& a, const QfaEntry& b) {
    if (a.ns != b.ns) return a.ns < b.ns;
    return a.file_id < b.file_id;
  });
}

// Layout is header, data, metadata, index, trailer. The index offset is computed as the end of the
// metadata, so a change to the metadata size moves it.
std::vector<std::uint8_t> QfaImage::build() const {
  std::vector<QfaNamespaceIndexEntry> records = namespaces_;
  // Derived records follow runs in the current index order, so entries A, A, B, A give {A,0,2},
  // {B,2,1}, {A,3,1}. Call sort_index() first for one record per namespace.
  if (records.empty()) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      if (records.empty() || records.back().ns != entries_[i].ns)
        records.push_back(QfaNamespaceIndexEntry{entries_[i].ns, i, 0});
      ++records.back().entry_count;
    }
  }
  std::vector<std::uint8_t> meta_buf;
  meta_buf.reserve(4 + kQfaNamespaceRecordSize * records.size());
  ByteWriter meta(std::move(meta_buf));
  // With omit_metadata nothing is written here, so meta.size() is 0: the computed index offset
  // equals meta_offset and metadata_size defaults to 0.
  if (!omit_metadata) {
    // Only the count is overridden; the records written after it are still all of `records`, so a
    // mismatched count can be produced on purpose.
    meta.put(namespace_count.value_or(static_cast<std::uint32_t>(records.size())));
    for (const auto& r : records) r.write(meta);
  }
  const std::uint64_t meta_offset = kQfaHeaderSize + data_.size();
  const std::uint64_t computed_index = meta_offset + meta.size();

  ByteWriter w;
  QfaHeader{magic.value_or(kQfaMagic), version.value_or(kQfaVersion),
            entry_count.value_or(static_cast<std::uint32_t>(entries_.size())),
            index_offset.value_or(computed_index),
            metadata_size.value_or(static_cast<std::uint32_t>(meta.size()))}
      .write(w);
  w.bytes(data_).bytes(meta.data());
  for (const auto& e : entries_) e.write(w);
  w.bytes(trailer);
  return w.take();
}

}  // namespace pak
