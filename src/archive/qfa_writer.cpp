// QfaStreamWriter: files stored as they come, the namespace table, index and header at the end.
#include "archive/qfa_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/try.hpp"

namespace pak {

namespace {

// The descriptor's current offset, taken with lseek(SEEK_CUR); add() uses it as the next file's
// offset and finish uses it for where the metadata and the index begin.
IoResult<std::uint64_t> position(int fd) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(pos);
}

// Records written through an 8 KiB buffer. A record whose write fails (when the buffer drains
// into the file) reports a record-writer error; the closing flush reports a plain I/O error.
class BufferedRecords {
 public:
  static constexpr std::size_t kCapacity = 8 * 1024;
  explicit BufferedRecords(int fd) : fd_(fd) {}

  // Drains happen once the buffer reaches the capacity, not before it would pass it: for 60-byte
  // index records the first drain comes after 137 records (8220 bytes), since 136 make only 8160.
  template <class Rec>
  RecordResult<void> write(const Rec& r) {
    ByteWriter w(std::move(buf_));
    r.write(w);
    buf_ = w.take();
    if (buf_.size() >= kCapacity) PAK_CHECK(drain());
    return {};
  }
  RecordResult<void> write_u32(std::uint32_t v) {
    buf_ = ByteWriter(std::move(buf_)).put(v).take();
    if (buf_.size() >= kCapacity) PAK_CHECK(drain());
    return {};
  }
  IoResult<void> flush() { return drain(); }

 private:
  // The buffer is emptied whatever the write returned; a failed drain's error goes back through
  // write or flush and stops the caller.
  IoResult<void> drain() {
    auto r = write_all_fd(fd_, buf_);
    buf_.clear();
    return r;
  }
  int fd_;
  Bytes buf_;
};

RecordResult<void> write_header(int fd, const QfaHeader& h) {
  ByteWriter w;
  h.write(w);
  PAK_CHECK(write_all_fd(fd, w.data()));
  return {};
}

}  // namespace

// Combines the namespace's hash with the file id as hash * 31 + id in wrapping size_t arithmetic;
// the set still compares whole keys, so a collision costs only speed.
std::size_t QfaStreamWriter::KeyHash::operator()(
    const std::pair<ResourceNamespace, std::uint32_t>& k) const noexcept {
  return std::hash<ResourceNamespace>{}(k.first) * 31 + k.second;
}

DatResult<QfaStreamWriter> QfaStreamWriter::create(const std::filesystem::path& path) {
  return create(path, std::make_unique<ZstdCompressor>(3));
}

DatResult<QfaStreamWriter> QfaStreamWriter::create(const std::filesystem::path& path,
                                                   std::unique_ptr<EntryCompressor> compressor) {
  auto opened = open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::unexpected(DatError(opened.error()));
  QfaStreamWriter w(std::move(*opened), std::move(compressor));
  // The placeholder header, with zero entries and offsets, is written first so that the first
  // added file lands right after it.
  PAK_CHECK(write_header(w.fd_.get(), QfaHeader{kQfaMagic, kQfaVersion, 0, 0, 0}));
  return w;
}

// The placeholder header goes at the descriptor's current position, so it lands at offset 0, where
// finish rewrites it, only when `fd` starts there.
DatResult<QfaStreamWriter> QfaStreamWriter::create_on(UniqueFd opened) {
  QfaStreamWriter w(std::move(opened), std::make_unique<ZstdCompressor>(3));
  PAK_CHECK(write_header(w.fd_.get(), QfaHeader{kQfaMagic, kQfaVersion, 0, 0, 0}));
  return w;
}

QfaStreamWriter::QfaStreamWriter(QfaStreamWriter&& o) noexcept
    : fd_(std::move(o.fd_)),
      compressor_(std::move(o.compressor_)),
      compress_(o.compress_),
      entries_(std::move(o.entries_)),
      seen_(std::move(o.seen_)) {}

QfaStreamWriter::~QfaStreamWriter() = default;

DatResult<void> QfaStreamWriter::add(std::string_view ns, std::uint32_t file_id,
                                     std::uint32_t type_id, Bytes data) {
  if (!fd_.valid()) return std::unexpected(DatError::other("archive writer is already finished"));
  const auto label = PAK_TRY(ResourceNamespace::make(ns));
  // The format's 32-bit fields: refuse what cannot be recorded rather than truncate it.
  if (data.size() > kMaxEntrySize)
    return std::unexpected(DatError::other(
        fmt::format("file {}:0x{:08X} is {} bytes; an archive entry holds at most {}", ns, file_id,
                    data.size(), kMaxEntrySize)));
  if (entries_.size() >= kQfaMaxEntries)
    return std::unexpected(
        DatError::other(fmt::format("cannot add {}:0x{:08X}: an archive holds at most {} entries",
                                    ns, file_id, kQfaMaxEntries)));
  // The key is recorded only after the namespace, size and count checks pass, so a refused file
  // never blocks a later add of the same key.
  if (!seen_.emplace(label, file_id).second)
    return std::unexpected(DatError::duplicate_namespaced_id(std::string(ns), file_id));

  std::uint8_t flags = 0;
  Bytes frame;
  // The frame is kept only when strictly smaller: 100 bytes compressing to 100 are stored raw with
  // flags 0. A compressor error only logs and falls back to the raw contents.
  if (compress_ && compressor_) {
    auto c = compressor_->compress(data);
    if (!c) {
      log::get("quillfen_dat::archive")
          ->warn("Compression failed for {}:0x{:08X}: {}", ns, file_id, c.error());
    } else if (c->size() < data.size()) {
      frame = std::move(*c);
      flags |= kQfaFlagZstd;
    }
  }
  const Bytes& stored = (flags & kQfaFlagZstd) ? frame : data;

  const auto offset = PAK_TRY(position(fd_.get()));
  PAK_CHECK(write_all_fd(fd_.get(), stored));
  QfaEntry e;
  e.ns = label.bytes();
  e.file_id = file_id;
  e.type_id = type_id;
  e.offset = offset;
  // size is the uncompressed length and comp_size the stored one, equal for a raw entry; the
  // kMaxEntrySize check keeps both within 32 bits.
  e.size = static_cast<std::uint32_t>(data.size());
  e.comp_size = static_cast<std::uint32_t>(stored.size());
  e.flags = flags;
  entries_.push_back(e);
  return {};
}

DatResult<void> QfaStreamWriter::finish() && {
  if (!fd_.valid()) return std::unexpected(DatError::other("archive writer is already finished"));
  auto result = finish_open_file();
  // The file is closed whatever happened above; a failing close of a complete archive still
  // fails the archive, since buffered data may not have reached the disk.
  auto closed = fd_.close();
  // An error from writing the tail wins over a close error; a close error is reported only for an
  // otherwise complete archive.
  if (result && !closed) return std::unexpected(DatError(closed.error()));
  return result;
}

DatResult<void> QfaStreamWriter::finish_open_file() {
  // No two entries share a key (seen_ refuses duplicates), so this order is strict: namespace
  // bytes first, then file id.
  std::ranges::sort(entries_, [](const QfaEntry& a, const QfaEntry& b) {
    if (a.ns != b.ns) return a.ns < b.ns;
    return a.file_id < b.file_id;
  });

  // Each span is a run of equal namespaces in the sorted entries: A:1, A:5, B:2 give {A, 0, 2} and
  // {B, 2, 1}.
  std::vector<QfaNamespaceIndexEntry> spans;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (spans.empty() || spans.back().ns != entries_[i].ns)
      spans.push_back(QfaNamespaceIndexEntry{entries_[i].ns, i, 0});
    ++spans.back().entry_count;
  }
  // Namespaces never outnumber entries, which add() keeps below kQfaMaxEntries, so the
  // metadata size (4 + 40 per namespace) always fits its 32-bit field.

  const auto meta_offset = PAK_TRY(position(fd_.get()));
  {
    BufferedRecords out(fd_.get());
    PAK_CHECK(out.write_u32(static_cast<std::uint32_t>(spans.size())));
    for (const auto& s : spans) PAK_CHECK(out.write(s));
    PAK_CHECK(out.flush());
  }
  // The index follows the metadata directly, so the header's metadata length, index_offset -
  // meta_offset, is 4 + 40 per namespace: 84 bytes for two.
  const auto index_offset = PAK_TRY(position(fd_.get()));
  {
    BufferedRecords out(fd_.get());
    for (const auto& e : entries_) PAK_CHECK(out.write(e));
    PAK_CHECK(out.flush());
  }
  // Back to offset 0 to overwrite the placeholder header in place; the file's length is unchanged.
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0)
    return std::unexpected(DatError(IoError::from_errno(errno)));
  PAK_CHECK(write_header(
      fd_.get(), QfaHeader{kQfaMagic, kQfaVersion, static_cast<std::uint32_t>(entries_.size()),
                           index_offset, static_cast<std::uint32_t>(index_offset - meta_offset)}));
  return {};
}

}  // namespace pak
