// The retail DAT reader: header, directory tree, block chains and the compressed form.
#include "dat/dat_database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/try.hpp"
#include "dat/lrs.hpp"

namespace pak {

RecordResult<DatHeader> DatHeader::read(ByteCursor& c) {
  DatHeader h;
  PAK_CHECK(rec::field(c, h.magic, "magic", "DatHeader"));
  PAK_CHECK(rec::field(c, h.block_size, "block_size", "DatHeader"));
  PAK_CHECK(rec::field(c, h.file_size, "file_size", "DatHeader"));
  PAK_CHECK(rec::field(c, h.dataset, "dataset", "DatHeader"));
  PAK_CHECK(rec::field(c, h.subset, "subset", "DatHeader"));
  PAK_CHECK(rec::field(c, h.free_head, "free_head", "DatHeader"));
  PAK_CHECK(rec::field(c, h.free_tail, "free_tail", "DatHeader"));
  PAK_CHECK(rec::field(c, h.free_count, "free_count", "DatHeader"));
  PAK_CHECK(rec::field(c, h.root_offset, "root_offset", "DatHeader"));
  PAK_CHECK(rec::field(c, h.new_lru, "new_lru", "DatHeader"));
  PAK_CHECK(rec::field(c, h.old_lru, "old_lru", "DatHeader"));
  PAK_CHECK(rec::field(c, h.use_lru, "use_lru", "DatHeader"));
  PAK_CHECK(rec::field(c, h.master_map_id, "master_map_id", "DatHeader"));
  PAK_CHECK(rec::field(c, h.engine_version, "engine_version", "DatHeader"));
  PAK_CHECK(rec::field(c, h.game_version, "game_version", "DatHeader"));
  PAK_CHECK(rec::field(c, h.version_string, "version_string", "DatHeader"));
  PAK_CHECK(rec::field(c, h.version_minor, "version_minor", "DatHeader"));
  return h;
}

RecordResult<DatFileEntry> DatFileEntry::read(ByteCursor& c) {
  DatFileEntry e;
  PAK_CHECK(rec::field(c, e.bit_flags, "bit_flags", "DatFileEntry"));
  PAK_CHECK(rec::field(c, e.id, "id", "DatFileEntry"));
  PAK_CHECK(rec::field(c, e.offset, "offset", "DatFileEntry"));
  PAK_CHECK(rec::field(c, e.size, "size", "DatFileEntry"));
  PAK_CHECK(rec::field(c, e.timestamp, "timestamp", "DatFileEntry"));
  PAK_CHECK(rec::field(c, e.version, "version", "DatFileEntry"));
  return e;
}

DatResult<DatDatabase> DatDatabase::open(const std::filesystem::path& path,
                                         DatReadOptions options) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(DatError::path_error(path, file.error()));
  const std::uint64_t len = PAK_TRY(file->length());
  options.window_size = std::clamp<std::size_t>(options.window_size, 4096, std::size_t{64} << 20);
  DatDatabase db(std::move(*file), len, options);

  // The header is read field by field from whatever the file delivers at its offset: a file
  // that ends early, or a read that fails (a folder, say), names the first field it could not
  // fill, with the end of the file or the read's error underneath.
  std::array<std::uint8_t, kDatHeaderSize> raw{};
  const auto got = db.file_.read_some_at(raw, kDatHeaderOffset);
  const IoError stopped_by = got.error.value_or(IoError::unexpected_eof());
  ByteCursor cursor(std::span<const std::uint8_t>(raw.data(), got.bytes), stopped_by);
  db.header_ = PAK_TRY(DatHeader::read(cursor));

  PAK_CHECK(db.read_directory());
  return db;
}

std::vector<DatFileEntry> DatDatabase::entries_by_id() const {
  std::vector<DatFileEntry> out;
  out.reserve(directory_.size());
  for (const auto& [id, entry] : directory_) out.push_back(entry);
  std::ranges::sort(out, {}, &DatFileEntry::id);
  return out;
}

void DatDatabase::keep_for_reads() {
  directory_ = {};
  window_ = {};
  window_start_ = 0;
  window_len_ = 0;
  options_.window_size = std::size_t{16} << 10;
}

DatResult<void> DatDatabase::read_directory() {
  directory_.clear();
  // Nodes already read: a branch leading to one of them again (a cycle, or a node shared by two
  // parents) is malformed and would otherwise loop or multiply the walk.
  std::unordered_set<std::uint32_t> visited;
  return read_node(header_.root_offset, 0, visited);
}

DatResult<void> DatDatabase::read_node(std::uint32_t offset, unsigned depth,
                                       std::unordered_set<std::uint32_t>& visited) {
  if (offset == 0) return {};
  if (depth >= kDatMaxTreeDepth)
    return std::unexpected(DatError::corruption(fmt::format(
        "directory tree deeper than {} levels at node {:#x}", kDatMaxTreeDepth, offset)));
  if (!visited.insert(offset).second)
    return std::unexpected(
        DatError::corruption(fmt::format("directory node {:#x} is reached twice", offset)));

  // The node buffer is shared by every level: the branches are copied out before recursing.
  VectorOutput node(scratch_);
  PAK_CHECK(read_file_data_into(offset, kDatNodeSize, node));
  std::array<std::uint32_t, kDatBranchCount> branches;
  std::uint32_t count = 0;
  {
    ByteCursor c(scratch_);
    for (auto& b : branches) b = PAK_TRY(c.read<std::uint32_t>());
    count = PAK_TRY(c.read<std::uint32_t>());
    // An entry past the 61 that fit fails on its first field, 'bit_flags'.
    for (std::uint32_t k = 0; k < count; ++k) {
      const DatFileEntry e = PAK_TRY(rec::read<DatFileEntry>(c));
      directory_.insert_or_assign(e.id, e);
    }
  }
  if (branches[0] == 0) return {};  // a leaf
  // An inner node with n entries has at most n + 1 children.
  const std::size_t last = std::min<std::size_t>(count, kDatMaxEntries);
  for (std::size_t j = 0; j <= last; ++j) PAK_CHECK(read_node(branches[j], depth + 1, visited));
  return {};
}

DatResult<Bytes> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) {
  Bytes out;
  VectorOutput buffer(out);
  PAK_CHECK(read_file_data_into(offset, size, buffer));
  return out;
}

bool DatDatabase::seen_block(std::uint32_t block) {
  constexpr std::size_t kLinearLimit = 32;
  if (chain_blocks_.size() < kLinearLimit) {
    if (std::ranges::find(chain_blocks_, block) != chain_blocks_.end()) return true;
    chain_blocks_.push_back(block);
    if (chain_blocks_.size() == kLinearLimit)
      chain_set_.insert(chain_blocks_.begin(), chain_blocks_.end());
    return false;
  }
  return !chain_set_.insert(block).second;
}

DatResult<void> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                 OutputBuffer& out) {
  if (size == 0) {
    PAK_CHECK(out.resize(0));
    return {};
  }
  if (header_.block_size <= 4)
    return std::unexpected(DatError::corruption(
        fmt::format("block size {} leaves no room for data", header_.block_size)));

  // Memory follows the bytes really read, never the stored size alone: the first reservation is
  // bounded by the file's length, and the buffer grows (doubling, up to `size`) only as reads
  // succeed. A chain can yield more than the file's length through blocks that overlap, so the
  // size is not refused up front; a chain the file cannot hold fails in the read that reaches
  // past its end.
  std::span<std::uint8_t> buf = PAK_TRY(out.resize(std::min<std::uint64_t>(size, file_len_)));
  const std::uint64_t piece = std::max<std::uint64_t>(options_.window_size, std::uint64_t{1} << 20);
  std::uint64_t done = 0;
  // Appends the `n` bytes at file offset `at` to the output, in pieces.
  const auto append = [&](std::uint64_t n, std::uint64_t at) -> DatResult<void> {
    for (std::uint64_t k = 0; k < n;) {
      const std::uint64_t step = std::min(piece, n - k);
      if (done + step > buf.size())
        buf = PAK_TRY(out.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(size, std::max<std::uint64_t>(done + step, 2 * buf.size())))));
      PAK_CHECK(read_at(buf.subspan(done, step), at + k));
      done += step;
      k += step;
    }
    return {};
  };

  chain_blocks_.clear();
  if (!chain_set_.empty()) chain_set_.clear();
  const std::uint64_t payload = header_.block_size - 4u;
  std::uint32_t block = offset;
  for (;;) {
    if (seen_block(block))
      return std::unexpected(DatError::corruption(
          fmt::format("block chain at {:#x} leads back to block {:#x}", offset, block)));
    std::array<std::uint8_t, 4> ptr_raw;
    PAK_CHECK(read_at(ptr_raw, block));
    const std::uint32_t next =
        static_cast<std::uint32_t>(ptr_raw[0]) | static_cast<std::uint32_t>(ptr_raw[1]) << 8 |
        static_cast<std::uint32_t>(ptr_raw[2]) << 16 | static_cast<std::uint32_t>(ptr_raw[3]) << 24;
    const std::uint64_t remaining = size - done;
    if (next == 0) {
      // The last block holds everything that is left, even beyond one block's payload.
      return append(remaining, std::uint64_t{block} + 4);
    }
    PAK_CHECK(append(std::min(payload, remaining), std::uint64_t{block} + 4));
    if (done == size) return {};  // a size ending on a block boundary does not follow the pointer
    block = next;
  }
}

DatResult<void> DatDatabase::read_at(std::span<std::uint8_t> dst, std::uint64_t offset) {
  if (dst.empty()) return {};
  const std::uint64_t end = offset + dst.size();
  if (offset >= window_start_ && end <= window_start_ + window_len_) {
    std::memcpy(dst.data(), window_.data() + (offset - window_start_), dst.size());
    return {};
  }
  // Large reads go straight into the destination and leave the window as it is.
  if (dst.size() >= options_.window_size / 2) {
    PAK_CHECK(file_.read_exact_at(dst, offset));
    return {};
  }
  if (window_.size() != options_.window_size) window_.resize(options_.window_size);
  window_len_ = 0;
  window_start_ = offset;
  window_len_ = PAK_TRY(file_.read_at_most(window_, offset));
  if (window_len_ < dst.size()) return std::unexpected(DatError(IoError::unexpected_eof()));
  std::memcpy(dst.data(), window_.data(), dst.size());
  return {};
}

DatResult<Bytes> DatDatabase::get_file(std::uint32_t id) {
  const auto it = directory_.find(id);
  if (it == directory_.end()) return std::unexpected(DatError::not_found(id));
  return read_entry(it->second);
}

DatResult<Bytes> DatDatabase::read_entry(const DatFileEntry& entry) {
  Bytes out;
  PAK_CHECK(read_entry_into(entry, out));
  return out;
}

DatResult<void> DatDatabase::read_entry_into(const DatFileEntry& entry, Bytes& out) {
  VectorOutput buffer(out);
  return read_entry_into(entry, buffer);
}

DatResult<void> DatDatabase::read_entry_into(const DatFileEntry& entry, OutputBuffer& out) {
  if (!entry.is_compressed()) return read_file_data_into(entry.offset, entry.size, out);
  VectorOutput stored(scratch_);
  PAK_CHECK(read_file_data_into(entry.offset, entry.size, stored));
  PAK_CHECK(decompress_lrs_into(scratch_, out));
  return {};
}

}  // namespace pak
