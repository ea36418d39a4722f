// QfaReader: opens a QFA archive, checks its header and namespace metadata once, and serves
// index records by position and files by (namespace, file id), decompressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/qfa_format.hpp"
#include "archive/zstd_codec.hpp"
#include "common/result.hpp"
#include "dat/file_io.hpp"
#include "dat/namespace.hpp"

namespace pak {

// One validated namespace record: the index entries [start_index, start_index + entry_count).
struct NamespaceSpan {
  ResourceNamespace ns;
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;
};

// A failure of load_all, with the step it happened in so that callers can word it.
struct QfaLoadError {
  enum class Stage {
    ReadEntry,  // reading an index record
    Namespace,  // decoding a record's namespace
    Fetch,      // fetching the record's file by key
    Consumer,   // the callback refused the file
  };
  Stage stage;
  std::string ns;             // the namespace label (Fetch and Consumer)
  std::uint32_t file_id = 0;  // the record's file id (Namespace, Fetch and Consumer)
  DatError error;

  std::string to_string() const { return error.to_string(); }
};

class QfaReader {
 public:
  // Opens and validates the header and the namespace metadata. The index itself is not read.
  static DatResult<QfaReader> open(const std::filesystem::path& path);

  const QfaHeader& header() const { return header_; }
  std::uint64_t file_len() const { return file_len_; }
  const std::vector<NamespaceSpan>& spans() const { return spans_; }

  // The index record at `index` (not checked against entry_count; a position past the end of the
  // file fails with "failed to fill whole buffer").
  DatResult<QfaEntry> read_entry_at(std::uint32_t index) const;

  // The contents of the file (namespace, file_id), decompressed when stored compressed. The
  // lookup binary-searches the namespace's span by file id alone, reading one index record per
  // probe. A failure leaves the reader usable.
  DatResult<Bytes> get_file_in_namespace(std::string_view ns, std::uint32_t file_id) const;

  // Receives each loaded file: the index record visited, its validated namespace and the file's
  // contents (handed over).
  using LoadCallback =
      std::function<DatResult<void>(const QfaEntry&, const ResourceNamespace&, Bytes&&)>;

  // Loads the whole archive. Visits the index records in index order, passes over records with
  // flag bit 2 (0x04), validates each record's namespace, and fetches its file by key: the same
  // binary search and range, decompression and size checks as get_file_in_namespace, so every
  // result (bytes or error) equals what that lookup returns, also for an index that is unsorted
  // or holds a key twice (the bytes then come from the record the search finds, which may not be
  // the record visited). The difference is cost: the index is read once, in large pieces, into
  // memory (60 bytes per entry, held only during the call) and the probes run over that copy.
  // Each file's bytes are read, handed to `on_file` and not kept. The first error, from the
  // archive or from `on_file`, stops the load and is returned; files already delivered stay
  // delivered; the error says in which step it happened.
  Result<void, QfaLoadError> load_all(const LoadCallback& on_file) const;

 private:
  QfaReader(ReadFile file, QfaHeader header, std::uint64_t file_len,
            std::vector<NamespaceSpan> spans)
      : file_(std::move(file)), header_(header), file_len_(file_len), spans_(std::move(spans)) {}

  template <class ReadEntry>
  DatResult<QfaEntry> find_entry(std::string_view ns, std::uint32_t file_id,
                                 const ReadEntry& read_entry) const;
  DatResult<Bytes> read_contents(const QfaEntry& entry, std::uint32_t file_id) const;

  ReadFile file_;
  QfaHeader header_;
  std::uint64_t file_len_ = 0;
  std::vector<NamespaceSpan> spans_;
  // Scratch decompression context, reused across lookups; holds no state between them.
  mutable ZstdDecompressor zstd_;
};

}  // namespace pak
