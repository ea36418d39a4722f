// The DAT writer: header, block chains and the directory tree, streamed through one buffer.
#include "encode/dat_writer.hpp"

#include "common/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "common/byte_writer.hpp"
#include "common/try.hpp"
#include "encode/lrs_encoder.hpp"

namespace pak {

namespace {

// Bound on the logical end of the file: any write that would take pos_ past 2^32 fails with
// too_large.
constexpr std::uint64_t kMaxFileLength = std::uint64_t{1} << 32;

// Entries a tree of `height` levels can hold: a node holds 61 and has up to 62 children.
std::uint64_t tree_capacity(unsigned height) {
  std::uint64_t cap = 0;
  // Each level adds a node of 61 entries over 62 subtrees: height 1 holds 61, height 2 holds 61 +
  // 62 * 61 = 3843, height 3 holds 61 + 62 * 3843 = 238327.
  for (unsigned h = 0; h < height; ++h) cap = kDatMaxEntries + kDatBranchCount * cap;
  return cap;
}

DatError too_large() {
  return DatError::other("DAT file would grow past 4 GiB, the limit of its 32-bit offsets");
}

void put_entry(ByteWriter& w, const DatFileEntry& e) {
  w.put(e.bit_flags).put(e.id).put(e.offset).put(e.size).put(e.timestamp).put(e.version);
}

}  // namespace

std::array<std::uint8_t, kDatHeaderSize> encode_dat_header(const DatHeader& h) {
  ByteWriter w;
  // Fields go in their stored order; the version string is copied as raw bytes between
  // game_version and version_minor.
  w.put(h.magic).put(h.block_size).put(h.file_size).put(h.dataset).put(h.subset);
  w.put(h.free_head).put(h.free_tail).put(h.free_count).put(h.root_offset);
  w.put(h.new_lru).put(h.old_lru).put(h.use_lru).put(h.master_map_id);
  w.put(h.engine_version).put(h.game_version).bytes(h.version_string).put(h.version_minor);
  std::array<std::uint8_t, kDatHeaderSize> out;
  std::ranges::copy(w.data(), out.begin());
  return out;
}

std::vector<std::uint8_t> encode_dat_node(const DatDirectoryNode& node) {
  ByteWriter w;
  for (std::uint32_t b : node.branches) w.put(b);
  // The stored count is written as given, even when it differs from the entries that follow; at
  // most 61 entries are written, whatever the vector holds.
  w.put(node.entry_count);
  const std::size_t n = std::min(node.entries.size(), kDatMaxEntries);
  for (std::size_t k = 0; k < n; ++k) put_entry(w, node.entries[k]);
  // Zero-fills the rest, so every node has the same length however few entries it holds.
  w.zeros(kDatNodeSize - w.size());
  return w.take();
}

DatWriter::DatWriter(UniqueFd fd, DatWriterOptions options)
    : fd_(std::move(fd)), options_(std::move(options)) {
  // The floor keeps the buffer size above zero; with zero, write_bytes would find no room and loop
  // on flush forever.
  options_.buffer_size = std::max<std::size_t>(options_.buffer_size, 64 * 1024);
  buf_.reserve(options_.buffer_size);
}

DatWriter::DatWriter(DatWriter&& o) noexcept
    : fd_(std::move(o.fd_)),
      options_(std::move(o.options_)),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      entries_(std::move(o.entries_)) {}

DatWriter& DatWriter::operator=(DatWriter&& o) noexcept {
  if (this != &o) {
    fd_ = std::move(o.fd_);
    options_ = std::move(o.options_);
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    entries_ = std::move(o.entries_);
  }
  return *this;
}

// A writer dropped before finish leaves the partial file behind.
DatWriter::~DatWriter() = default;

DatResult<DatWriter> DatWriter::create(const std::filesystem::path& path,
                                       DatWriterOptions options) {
  // Each block starts with a 4-byte next-block pointer, so a size of 4 or less leaves no payload,
  // and write_chain divides by the payload size.
  if (options.block_size <= 4)
    return std::unexpected(
        DatError::other(fmt::format("block size {} leaves no room for data", options.block_size)));
  auto opened = open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::unexpected(DatError::path_error(path, opened.error()));
  DatWriter w(std::move(*opened), std::move(options));
  // Everything before the first block: the unused prefix and the header (written at finish).
  const std::uint64_t bs = w.options_.block_size;
  // Rounds the end of the header up to a block boundary: the 80-byte header at offset 320 ends at
  // 400, which a 1024-byte block size rounds to 1024.
  const std::uint64_t first_block = (kDatHeaderOffset + kDatHeaderSize + bs - 1) / bs * bs;
  // The prefix goes out as zeros with the first flush; finish_with_header later overwrites the
  // header bytes in place.
  w.buf_.resize(first_block, 0);
  w.pos_ = first_block;
  return w;
}

DatResult<void> DatWriter::flush() {
  // On failure the buffer is kept, so none of its bytes are dropped.
  if (auto r = write_all_fd(fd_.get(), buf_); !r) return std::unexpected(DatError(r.error()));
  buf_.clear();
  return {};
}

DatResult<void> DatWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  if (!fd_.valid()) return std::unexpected(DatError::other("DAT writer is already finished"));
  while (!bytes.empty()) {
    // The min guards against a buffer already holding more than buffer_size, as after create with
    // a block size larger than the buffer; room is then 0 and the buffer is flushed first.
    const std::size_t room = options_.buffer_size - std::min(options_.buffer_size, buf_.size());
    if (room == 0) {
      PAK_CHECK(flush());
      continue;
    }
    const std::size_t n = std::min(room, bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
  }
  return {};
}

DatResult<std::uint32_t> DatWriter::append_raw(std::span<const std::uint8_t> bytes) {
  // The limit is checked before any byte is written, so a rejected call leaves the file and pos_
  // unchanged. Raw bytes are not padded, so a later chain may start off a block boundary.
  if (pos_ + bytes.size() > kMaxFileLength) return std::unexpected(too_large());
  const auto at = static_cast<std::uint32_t>(pos_);
  PAK_CHECK(write_bytes(bytes));
  pos_ += bytes.size();
  return at;
}

DatResult<std::uint32_t> DatWriter::write_chain(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const std::uint64_t bs = options_.block_size;
  const std::uint64_t payload = bs - 4;
  // Ceiling division: with 1024-byte blocks a payload is 1020 bytes, so 2500 bytes take 3 blocks
  // and the last holds 460 bytes plus 560 zeros.
  const std::uint64_t blocks = (bytes.size() + payload - 1) / payload;
  if (pos_ + blocks * bs > kMaxFileLength) return std::unexpected(too_large());
  const auto first = static_cast<std::uint32_t>(pos_);
  std::array<std::uint8_t, 4> ptr;
  // Sized by the first call's payload and then kept; a larger pad in a later call falls back to a
  // temporary vector.
  static const std::vector<std::uint8_t> zeros(payload, 0);
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const bool last = k + 1 == blocks;
    // The blocks of a chain are consecutive, so each points at the offset just after it; the last
    // points at 0.
    const std::uint32_t next = last ? 0 : static_cast<std::uint32_t>(pos_ + bs);
    // The pointer is stored least significant byte first.
    for (std::size_t i = 0; i < 4; ++i) ptr[i] = static_cast<std::uint8_t>(next >> (8 * i));
    const auto chunk =
        bytes.subspan(k * payload, std::min<std::uint64_t>(payload, bytes.size() - k * payload));
    PAK_CHECK(write_bytes(ptr));
    PAK_CHECK(write_bytes(chunk));
    if (chunk.size() < payload) {
      const std::uint64_t pad = payload - chunk.size();
      if (zeros.size() >= pad) {
        PAK_CHECK(write_bytes(std::span(zeros).first(pad)));
      } else {
        PAK_CHECK(write_bytes(std::vector<std::uint8_t>(pad, 0)));
      }
    }
    pos_ += bs;
  }
  return first;
}

DatResult<std::uint32_t> DatWriter::write_node(const DatDirectoryNode& node) {
  return write_chain(encode_dat_node(node));
}

DatResult<DatFileEntry> DatWriter::add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                            bool compress, std::uint32_t timestamp,
                                            std::uint32_t version) {
  // A file whose length does not fit a 32-bit size is rejected before anything is written.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large());
  std::vector<std::uint8_t> packed;
  std::span<const std::uint8_t> stored = bytes;
  if (compress) {
    packed = compress_lrs(bytes);
    stored = packed;
  }
  DatFileEntry e;
  // Flag bit 0 marks the stored form as compressed; `size` below is the stored length, so the
  // compressed size when compressing.
  e.bit_flags = compress ? 1u : 0u;
  e.id = id;
  e.offset = PAK_TRY(write_chain(stored));
  e.size = static_cast<std::uint32_t>(stored.size());
  e.timestamp = timestamp;
  e.version = version;
  // The entry is recorded only after its chain is written, so a failed write leaves no directory
  // entry.
  entries_.push_back(e);
  return e;
}

DatResult<std::uint32_t> DatWriter::write_tree(std::span<const DatFileEntry> entries,
                                               unsigned height) {
  DatDirectoryNode node;
  // A range of up to 61 entries becomes a leaf; its branches stay 0.
  if (entries.size() <= kDatMaxEntries) {
    node.entries.assign(entries.begin(), entries.end());
    node.entry_count = static_cast<std::uint32_t>(entries.size());
    return write_node(node);
  }
  // c children around c - 1 separating entries, the children as even as possible; each child
  // fits a tree one level lower.
  const std::uint64_t child_cap = tree_capacity(height - 1);
  const std::size_t n = entries.size();
  // The fewest children that can hold n entries around c - 1 separators, clamped to 2..62. For n =
  // 100 at height 2 (child capacity 61), (100 + 1 + 61) / 62 = 2, giving children of 50 and 49
  // entries around entry 50.
  const std::size_t c =
      std::clamp<std::size_t>((n + 1 + child_cap) / (child_cap + 1), 2, kDatBranchCount);
  const std::size_t in_children = n - (c - 1);
  std::size_t at = 0;
  for (std::size_t i = 0; i < c; ++i) {
    // The first in_children % c children take one extra entry.
    const std::size_t len = in_children / c + (i < in_children % c ? 1 : 0);
    node.branches[i] = PAK_TRY(write_tree(entries.subspan(at, len), height - 1));
    at += len;
    // The entry between two children's ranges stays in this node, so with sorted input every id in
    // child i is below it and every id in child i + 1 is above it.
    if (i + 1 < c) node.entries.push_back(entries[at++]);
  }
  node.entry_count = static_cast<std::uint32_t>(node.entries.size());
  return write_node(node);
}

DatResult<void> DatWriter::finish() {
  // Sorting puts equal ids next to each other, so one pass over neighbours finds any duplicate
  // before a node is written.
  std::ranges::stable_sort(entries_, {}, &DatFileEntry::id);
  for (std::size_t k = 1; k < entries_.size(); ++k)
    if (entries_[k].id == entries_[k - 1].id)
      return std::unexpected(DatError::duplicate_id(entries_[k].id));
  DatHeader h = options_.header;
  // An empty directory leaves root_offset 0 and writes no node.
  h.root_offset = 0;
  if (!entries_.empty()) {
    unsigned height = 1;
    while (tree_capacity(height) < entries_.size()) ++height;
    h.root_offset = PAK_TRY(write_tree(entries_, height));
  }
  h.block_size = options_.block_size;
  // Read after the tree is written, so the nodes count toward file_size.
  h.file_size = static_cast<std::uint32_t>(pos_);
  return finish_with_header(h);
}

DatResult<void> DatWriter::finish_with_header(const DatHeader& header) {
  if (!fd_.valid()) return std::unexpected(DatError::other("DAT writer is already finished"));
  // The buffer, with its zero prefix, must reach the file before the header is written over that
  // prefix; flushed afterwards, it would erase the header.
  PAK_CHECK(flush());
  const auto raw = encode_dat_header(header);
  if (auto r = pwrite_all_fd(fd_.get(), raw, kDatHeaderOffset); !r)
    return std::unexpected(DatError(r.error()));
  // A failed close is reported as an error, like a failed write.
  if (auto closed = fd_.close(); !closed) return std::unexpected(DatError(closed.error()));
  return {};
}

}  // namespace pak
