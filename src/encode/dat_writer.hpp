// Writer of DAT files: header, stored objects as chains of blocks, and the directory as a tree of
// nodes. Streams to disk through one buffer, so files of gigabytes need little memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/fs.hpp"
#include "dat/dat_database.hpp"
#include "dat/dat_error.hpp"

namespace pak {

struct DatWriterOptions {
  std::uint32_t block_size = 1024;  // block length, the 4-byte next-block pointer included
  // Header fields copied as they are; the writer fills block_size, file_size and root_offset.
  DatHeader header{};
  // Bytes collected before each write to the file.
  std::size_t buffer_size = std::size_t{4} << 20;
};

// One directory node as written: its branches, the entry count stored in it (normally
// entries.size(), but any value may be written) and up to 61 entries.
struct DatDirectoryNode {
  std::array<std::uint32_t, kDatBranchCount> branches{};
  std::uint32_t entry_count = 0;
  std::vector<DatFileEntry> entries;
};

// Writes one DAT file. Usual use: create, add_file for every file, finish. The lower-level
// calls (write_chain, write_node, append_raw, finish_with_header) build files of any shape,
// malformed ones included, for tests.
class DatWriter {
 public:
  // Creates or truncates `path`. Fails when the block size leaves no room for data (4 or less).
  [[nodiscard]] static DatResult<DatWriter> create(const std::filesystem::path& path,
                                                   DatWriterOptions options = {});
  DatWriter(DatWriter&&) noexcept;
  DatWriter& operator=(DatWriter&&) noexcept;
  DatWriter(const DatWriter&) = delete;
  DatWriter& operator=(const DatWriter&) = delete;
  ~DatWriter();

  // Stores `bytes` as file `id` (in the retail compressed form when `compress`) and records its
  // entry for the directory. An id added twice fails in finish with DuplicateId.
  [[nodiscard]] DatResult<DatFileEntry> add_file(std::uint32_t id,
                                                 std::span<const std::uint8_t> bytes, bool compress,
                                                 std::uint32_t timestamp = 0,
                                                 std::uint32_t version = 0);
  // Records an entry for the directory as given (its stored bytes written by write_chain).
  void add_entry(const DatFileEntry& entry) { entries_.push_back(entry); }

  // Writes `bytes` as a chain of consecutive blocks and returns the offset of the first block
  // (0 for no bytes: nothing is written).
  [[nodiscard]] DatResult<std::uint32_t> write_chain(std::span<const std::uint8_t> bytes);
  // Writes one directory node (1716 bytes) as a chain; returns its offset.
  [[nodiscard]] DatResult<std::uint32_t> write_node(const DatDirectoryNode& node);
  // Appends raw bytes at the end of the file, without block framing; returns their offset.
  [[nodiscard]] DatResult<std::uint32_t> append_raw(std::span<const std::uint8_t> bytes);
  // Offset at which the next write lands.
  std::uint64_t position() const { return pos_; }
  std::uint32_t block_size() const { return options_.block_size; }

  // Writes the directory of every recorded entry as a balanced tree (ascending ids), then the
  // header, and closes the file.
  [[nodiscard]] DatResult<void> finish();
  // Writes `header` exactly as given (no directory is built) and closes the file.
  [[nodiscard]] DatResult<void> finish_with_header(const DatHeader& header);

 private:
  DatWriter(UniqueFd fd, DatWriterOptions options);
  DatResult<void> write_bytes(std::span<const std::uint8_t> bytes);
  DatResult<void> flush();
  DatResult<std::uint32_t> write_tree(std::span<const DatFileEntry> entries, unsigned height);

  UniqueFd fd_;
  DatWriterOptions options_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t pos_ = 0;  // logical end of the file (written + buffered)
  std::vector<DatFileEntry> entries_;
};

// The 80 bytes of a header as stored at offset 320.
std::array<std::uint8_t, kDatHeaderSize> encode_dat_header(const DatHeader& header);
// The 1716 bytes of a directory node.
std::vector<std::uint8_t> encode_dat_node(const DatDirectoryNode& node);

}  // namespace pak
