// QfaStreamWriter: writes a QFA archive in one pass. Each added file's stored bytes go to disk at
// once; only the 60-byte index records stay in memory until finish() appends the namespace
// metadata and the sorted index and rewrites the header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/qfa_format.hpp"
#include "archive/zstd_codec.hpp"
#include "common/fs.hpp"
#include "dat/namespace.hpp"

namespace pak {

class QfaStreamWriter {
 public:
  // The largest contents (and stored form) one entry can record.
  static constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFFu;

  // Creates (or truncates) the file and writes a placeholder header that every reader rejects
  // until finish() replaces it. Entries are compressed with zstd level 3.
  static DatResult<QfaStreamWriter> create(const std::filesystem::path& path);
  // As above with another compressor; a compressor that fails makes add() store the contents
  // uncompressed and log a warning (tests use this to reach that path).
  static DatResult<QfaStreamWriter> create(const std::filesystem::path& path,
                                           std::unique_ptr<EntryCompressor> compressor);

  // Writes into `fd`, an open, empty file (the writer closes it), with zstd level 3: the file is
  // never reopened by name.
  static DatResult<QfaStreamWriter> create_on(UniqueFd fd);

  QfaStreamWriter(QfaStreamWriter&& o) noexcept;
  QfaStreamWriter& operator=(QfaStreamWriter&&) = delete;
  QfaStreamWriter(const QfaStreamWriter&) = delete;
  QfaStreamWriter& operator=(const QfaStreamWriter&) = delete;
  // Closes the file; an archive never finished keeps its placeholder header.
  ~QfaStreamWriter();

  // Adds one file and writes its stored form (a zstd frame when strictly smaller, else the
  // contents as they are) right after the previous one. An invalid namespace, a key added
  // before, contents of 4 GiB or more and an archive already holding the largest entry count a
  // reader accepts are refused before anything is written. After an I/O error the archive is to
  // be abandoned.
  DatResult<void> add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                      Bytes data);

  // Writes the namespace metadata and the index sorted by (namespace bytes, file id), rewrites
  // the header, and closes the file on every outcome. The archive is complete only on success.
  DatResult<void> finish() &&;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<ResourceNamespace, std::uint32_t>& k) const noexcept;
  };

  QfaStreamWriter(UniqueFd fd, std::unique_ptr<EntryCompressor> compressor)
      : fd_(std::move(fd)), compressor_(std::move(compressor)) {}
  DatResult<void> finish_open_file();

  UniqueFd fd_;
  std::unique_ptr<EntryCompressor> compressor_;
  bool compress_ = true;
  std::vector<QfaEntry> entries_;
  std::unordered_set<std::pair<ResourceNamespace, std::uint32_t>, KeyHash> seen_;
};

}  // namespace pak
