// Reader of retail DAT files: the fixed header, the directory tree (read once into a hash map)
// and file contents stored as chains of fixed-size blocks, decoded when stored compressed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/byte_cursor.hpp"
#include "common/output_buffer.hpp"
#include "dat/dat_error.hpp"
#include "dat/file_io.hpp"
#include "dat/namespace.hpp"

namespace pak {

// Layout constants of the DAT format.
inline constexpr std::uint64_t kDatHeaderOffset = 320;
inline constexpr std::size_t kDatHeaderSize = 80;
inline constexpr std::size_t kDatBranchCount = 62;
inline constexpr std::size_t kDatMaxEntries = 61;
inline constexpr std::size_t kDatFileEntrySize = 24;
inline constexpr std::size_t kDatNodeEntriesOffset = kDatBranchCount * 4 + 4;  // 252
inline constexpr std::size_t kDatNodeSize =
    kDatNodeEntriesOffset + kDatMaxEntries * kDatFileEntrySize;  // 1716
// Directory trees of real files are a handful of levels deep; anything deeper is malformed and
// must not exhaust the stack.
inline constexpr unsigned kDatMaxTreeDepth = 64;

// The 80-byte header at offset 320.
struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;  // block length in bytes, the next-block pointer included
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;  // first block of the root directory node; 0 = empty directory
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;  // the file's iteration
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};
  std::uint32_t version_minor = 0;

  static RecordResult<DatHeader> read(ByteCursor& c);
  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

// One directory entry (24 bytes).
struct DatFileEntry {
  std::uint32_t bit_flags = 0;  // bit 0: stored in the retail compressed form
  std::uint32_t id = 0;
  std::uint32_t offset = 0;  // first block of the stored bytes
  std::uint32_t size = 0;    // stored length (the compressed length when compressed)
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  bool is_compressed() const { return (bit_flags & 1u) != 0; }
  static RecordResult<DatFileEntry> read(ByteCursor& c);
  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

using DatDirectory = std::unordered_map<std::uint32_t, DatFileEntry>;

struct DatReadOptions {
  // Bytes read from the file at a time when block chains are followed. Small blocks are served
  // from this window instead of one system call each; values above 64 MiB are clamped.
  std::size_t window_size = 1u << 20;
};

// One open DAT file. Single-threaded: reads share an internal window buffer, so they are
// non-const. All reads are positioned and never move the file cursor.
class DatDatabase {
 public:
  // Opens `path`, reads the header and the whole directory.
  [[nodiscard]] static DatResult<DatDatabase> open(const std::filesystem::path& path,
                                                   DatReadOptions options = {});

  const DatHeader& header() const { return header_; }
  // Every file id with its entry; each id once, in unspecified order.
  const DatDirectory& directory() const { return directory_; }
  // The entries in ascending id order: the deterministic order in which to copy every file.
  std::vector<DatFileEntry> entries_by_id() const;
  // The length of the file at open time.
  std::uint64_t file_length() const { return file_len_; }

  // The contents of file `id`, decoded when stored compressed; NotFound when absent.
  [[nodiscard]] DatResult<Bytes> get_file(std::uint32_t id);
  // The contents of the file an entry describes (for callers iterating entries_by_id()).
  [[nodiscard]] DatResult<Bytes> read_entry(const DatFileEntry& entry);
  // The same into `out` (replaced), so a caller copying many files can reuse one buffer.
  [[nodiscard]] DatResult<void> read_entry_into(const DatFileEntry& entry, Bytes& out);
  // The same into any output buffer: a caller keeping every file can have it decoded straight
  // into its own storage. The buffer grows with the bytes really read and decoded, whatever size
  // the entry declares; a buffer that cannot grow fails the read with its I/O error.
  [[nodiscard]] DatResult<void> read_entry_into(const DatFileEntry& entry, OutputBuffer& out);

  // Frees the directory and the read window: what is left reads the files of entries a caller
  // kept, one now and then, through a small window.
  void keep_for_reads();

  // The `size` stored bytes of the block chain starting at `offset` (no decoding).
  [[nodiscard]] DatResult<Bytes> read_file_data(std::uint32_t offset, std::uint32_t size);

 private:
  DatDatabase(ReadFile file, std::uint64_t file_len, DatReadOptions options)
      : file_(std::move(file)), file_len_(file_len), options_(options) {}

  DatResult<void> read_directory();
  DatResult<void> read_node(std::uint32_t offset, unsigned depth,
                            std::unordered_set<std::uint32_t>& visited);
  DatResult<void> read_file_data_into(std::uint32_t offset, std::uint32_t size, OutputBuffer& out);
  // Exact positioned read through the window; "failed to fill whole buffer" at the end of file.
  DatResult<void> read_at(std::span<std::uint8_t> dst, std::uint64_t offset);
  bool seen_block(std::uint32_t block);

  ReadFile file_;
  std::uint64_t file_len_ = 0;
  DatReadOptions options_;
  DatHeader header_;
  DatDirectory directory_;

  std::vector<std::uint8_t> window_;  // file bytes [window_start_, window_start_ + window_len_)
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
  // Blocks of the chain being read, to stop a chain that leads back into itself: a short list
  // scanned linearly, moved to a hash set once the chain grows long.
  std::vector<std::uint32_t> chain_blocks_;
  std::unordered_set<std::uint32_t> chain_set_;
  Bytes scratch_;  // stored bytes of a compressed file; a directory node while opening
};

}  // namespace pak
