// The generations of a schema-2 output folder. Every publication is a generation: its
// manifest.json, catalogs and boot.qfa are also stored by their contents like shards, and a small
// immutable index
// ("generations/{first 16 bytes of manifest.json's SHA-256 in hex}.json") names those copies, so a
// reader that read manifest.json finds everything of its generation under names that never change
// while later publications replace the root files. The history ("generations.json", published with
// the root files) lists the generations the folder still holds, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "manifest/digest.hpp"

namespace pak {

// A root file's bytes stored by their contents: the SHA-256 in lower-case hex, the size, and the
// path relative to the folder (OutputLayout::content_path of the digest's first 16 bytes).
struct StoredCopy {
  std::string sha256;
  std::uint64_t size = 0;
  std::string path;
  friend bool operator==(const StoredCopy&, const StoredCopy&) = default;
};
// A copy of `bytes` described by their digest.
StoredCopy stored_copy_of(std::span<const std::uint8_t> bytes);
// The 16-byte prefix of a copy's digest (valid once parsed or built).
DigestPrefix copy_prefix(const StoredCopy& copy);

struct CatalogCopy {
  std::string label;  // the namespace, as manifest.json lists it
  std::string slug;
  StoredCopy file;
  friend bool operator==(const CatalogCopy&, const CatalogCopy&) = default;
};

// The index of one generation (immutable once written).
struct GenerationIndex {
  std::uint64_t generation = 0;
  std::string published_at;  // manifest.json's generated_at
  StoredCopy manifest;
  StoredCopy boot_pack;
  std::vector<CatalogCopy> catalogs;  // in manifest.json's namespace order
  friend bool operator==(const GenerationIndex&, const GenerationIndex&) = default;

  // One line of compact JSON, the keys in the order above, no final newline.
  std::string to_json() const;
};

// Parses an index. Fails with a message naming the first field that is missing, of the wrong type
// or other than a bake writes it: a format or version other than a bake's, a generation of 0, a
// digest that is not 64 lower-case hex digits, a path other than the content path of its digest, a
// slug other than its namespace's.
Result<GenerationIndex, std::string> parse_generation_index(std::string_view json);

struct HistoryEntry {
  std::uint64_t generation = 0;
  std::string published_at;
  std::string manifest_sha256;  // of the generation's manifest.json
  std::string index;            // its index's path, relative to the folder
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct GenerationHistory {
  std::uint64_t current = 0;              // the generation of the published manifest.json
  std::vector<HistoryEntry> generations;  // newest first; the current one first
  friend bool operator==(const GenerationHistory&, const GenerationHistory&) = default;

  std::string to_json() const;
  const HistoryEntry* find_manifest(std::string_view manifest_sha256) const;
  std::uint64_t largest_number() const;
};

// Parses a history: as parse_generation_index, and an index path other than the one of its
// manifest digest, a generation listed twice, or a current generation other than the first
// listed fail.
Result<GenerationHistory, std::string> parse_generation_history(std::string_view json);

// What a folder's generations.json holds: nothing (a folder of the earlier layout, or schema 1),
// a history, or a damaged file (with why).
struct FolderHistory {
  enum class State { Missing, Read, Damaged } state = State::Missing;
  GenerationHistory history;
  std::string problem;  // for Damaged
};
// Reads generations.json at the folder's root (never through a link, within a bound).
FolderHistory read_folder_history(const DirFd& root);
// Reads and parses the index at `path` (relative to the folder), reached without following a
// link. A missing index fails with its ReadFailure code ENOENT in `missing`.
struct IndexProblem {
  bool missing = false;
  std::string message;
};
Result<GenerationIndex, IndexProblem> read_generation_index(const DirFd& root,
                                                            const std::string& path);

// Index and history files are small: a few hundred bytes per namespace.
inline constexpr std::uint64_t kMaxGenerationFileBytes = std::uint64_t{1} << 30;

}  // namespace pak
