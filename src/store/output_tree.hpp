// A bake's output folder as its published root files describe it: the names a bake makes, what
// manifest.json and the catalogs reach, and one walk over the folder that sorts every entry into
// reached, unreached (made by a bake or not) and missing. Shared by verify and prune.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"
#include "manifest/catalog.hpp"
#include "manifest/manifest_reader.hpp"

namespace pak {

// Names a bake makes.
namespace output_names {
// The folder's own bookkeeping (lock file, publication journal, link ledger): never reported,
// never removed.
bool is_bookkeeping(std::string_view name);
// A schema-2 shard prefix folder: two lower-case hex digits.
bool is_prefix_folder(std::string_view name);
// A schema-2 shard in prefix folder `folder`: 32 lower-case hex digits beginning with the folder's
// two, then ".bin". Decodes the digest prefix.
bool parse_v2_shard(std::string_view folder, std::string_view name, DigestPrefix* prefix);
// A schema-1 shard: 64 lower-case hex digits, then ".bin".
bool parse_v1_shard(std::string_view name, Sha256Digest* digest);
// A link of the links tree: "0x", 8 upper-case hex digits, ".bin".
bool parse_link(std::string_view name, std::uint32_t* file_id);
}  // namespace output_names

// A problem with a root file (manifest.json, a catalog) found while loading what the folder
// should hold: a finding code of verify and its detail.
struct LoadProblem {
  std::string code;
  std::string path;
  std::string detail;
};

// What verify and prune read of the root files is bounded by what a bake writes, never by the
// size a file claims: manifest.json is at most 1 GiB (schema 2 writes a few kilobytes plus one
// line per namespace, schema 1 about 240 bytes per shard).
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 30;
// A catalog of `records` records is at most its 16-byte header, 26 bytes per record (a 32-bit id
// delta and a 32-bit size as LEB128 numbers of at most 5 bytes each, and the 16-byte digest
// prefix) and the 8 bytes of checksum and trailer.
std::uint64_t catalog_size_bound(std::uint32_t records);

// Why a file of the folder could not be read: the system's error number when a call failed (0
// when the file was read and judged: a link, a special file, too large), and the message.
struct ReadFailure {
  int code = 0;
  std::string message;
  bool missing() const { return code == ENOENT; }
};

// Reads a regular file below `dir` without following a link at its last component and without
// blocking on a FIFO. A link or special file fails with a message saying what stands there, a
// file of more than `max_bytes` with "larger than N bytes", memory that cannot be had with
// "out of memory reading N bytes: ...".
Result<Bytes, ReadFailure> read_regular_file_at(int dir, const char* name,
                                                std::uint64_t max_bytes = UINT64_MAX);
// The same for a catalog, bounded by catalog_size_bound of the record count in its header: a
// larger file fails with "N bytes, more than the M bytes its R records can need".
Result<Bytes, ReadFailure> read_catalog_at(int dir, const char* name);

// A map from a 32-byte key (a full schema-1 digest, or a schema-2 prefix padded with zeros) to
// the size the manifest or a catalog gives, and whether the walk met the file.
class ShardTable {
 public:
  using Key = std::array<std::uint8_t, 32>;
  struct Slot {
    Key key{};
    std::uint64_t size = 0;
    bool used = false;
    bool seen = false;
  };
  // Adds a key; when it is there already, returns its slot unchanged (the caller compares sizes).
  Slot& insert(const Key& key, std::uint64_t size, bool* inserted);
  Slot* find(const Key& key);
  std::uint64_t size() const { return size_; }
  // True when any key has this first byte (the prefix folder is reached).
  bool has_first_byte(std::uint8_t b) const { return first_bytes_[b]; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s.used) f(s);
  }

 private:
  void grow();
  std::vector<Slot> slots_;
  std::uint64_t size_ = 0;
  std::array<bool, 256> first_bytes_{};
};

ShardTable::Key key_of(const DigestPrefix& prefix);
ShardTable::Key key_of(const Sha256Digest& digest);

// One namespace of a schema-2 folder with the entries of its catalog (empty when the catalog
// could not be read), sorted by file id.
struct ExpectedNamespace {
  std::string label;
  std::string slug;
  bool catalog_ok = false;
  std::vector<CatalogEntry> entries;
  std::vector<bool> seen;  // per entry: the walk met its link
};

// What the folder should hold.
struct ExpectedFolder {
  ParsedManifest manifest;
  std::vector<ExpectedNamespace> namespaces;  // schema 2, in manifest order
  ShardTable shards;
};

// Reads manifest.json and every catalog it lists. A manifest that cannot be read ends the load
// (the LoadProblem of code bad-manifest); problems with catalogs are collected in `problems`
// (missing-catalog, bad-catalog-crc, bad-catalog) and their namespaces left without entries.
// `catalog_bytes` adds the bytes of the catalogs read.
Result<ExpectedFolder, LoadProblem> load_expected_folder(const DirFd& root,
                                                         std::vector<LoadProblem>& problems,
                                                         std::uint64_t* catalog_bytes);

// A path as verify and prune list it, one per line: as it is, or in quoted form (see quote) when it
// is empty or holds a space, a quote, a backslash or any byte that is not printable ASCII, so that
// no name can make a line of its own or read as another path.
std::string listed_path(std::string_view path);

// The path of a shard relative to the folder, from its table key.
std::string shard_path(std::uint32_t version, const ShardTable::Key& key);
// The target a link of the links tree must have for a shard with this digest prefix.
std::string link_target(const DigestPrefix& prefix);

// What the walk tells its visitor. Paths are relative to the folder, '/'-separated.
class OutputVisitor {
 public:
  virtual ~OutputVisitor() = default;
  // A folder the walk is about to read (the root is "").
  virtual void folder(const std::string& rel, const struct stat& st) = 0;
  // A shard the manifest or a catalog reaches, met at `name` in the folder open at `dir`.
  virtual void shard(int dir, const char* name, const std::string& rel,
                     const ShardTable::Slot& expected) = 0;
  // A link of the links tree that a catalog reaches.
  virtual void link(int dir, const char* name, const std::string& rel,
                    const std::string& expected_target) = 0;
  // An entry nothing reaches. `bake_made`: a name a bake makes at that place (or a leftover);
  // `is_dir` entries are reported after their contents, with `removable` telling whether every
  // entry below was bake-made.
  struct Unreached {
    std::string rel;
    bool bake_made = false;
    bool leftover = false;
    bool is_dir = false;
    bool is_link = false;
    bool removable = false;  // folders: everything below is bake-made
    std::uint64_t size = 0;  // regular files
  };
  virtual void unreached(int dir, const char* name, const Unreached& u) = 0;
  // A reached folder that is a link: its target and whether, read as text, it stays inside.
  // Returning true has the walk follow it (only when inside).
  virtual bool folder_link(const std::string& rel, const std::string& target, bool inside) = 0;
  // A folder that could not be read.
  virtual void walk_error(const std::string& rel, const IoError& e) = 0;
};

// Walks the whole folder once, each folder's entries in name order, and calls the visitor for
// every entry; never follows a link except where folder_link allows it.
void walk_output(const DirFd& root, ExpectedFolder& expected, OutputVisitor& visitor);

// Resolves a link's target as text: `link_rel` is the link's path relative to the folder. Returns
// the target's path relative to the folder, or nothing when the target is absolute or climbs out
// of the folder.
std::optional<std::string> resolve_inside(const std::string& link_rel, std::string_view target);

}  // namespace pak
