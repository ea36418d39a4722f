// What an output folder should hold, as its published root files say: manifest.json, the catalogs
// it lists and a table of every shard they reach. Loaded by verify and prune before their walk.
#pragma once

#include <unordered_set>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "check/finding_code.hpp"
#include "common/fs.hpp"
#include "common/result.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest_reader.hpp"

namespace pak {

// A problem with a root file (manifest.json, a catalog) found while loading what the folder
// should hold: a finding code of verify and its detail.
struct LoadProblem {
  FindingCode code;
  std::string path;
  std::string detail;
};

// A map from a 32-byte key (a full schema-1 digest, or a schema-2 prefix padded with zeros) to
// the size the manifest or a catalog gives, and whether the walk met the file. Keys are placed by
// a hash of all their bytes under a random key, so that no folder can choose keys that collide.
class ShardTable {
 public:
  using Key = std::array<std::uint8_t, 32>;
  // Who reaches a shard: the published root files, the current generation's copies of them
  // (stored like shards), or only a generation older than the current one.
  enum class Reach : std::uint8_t { Published, CurrentCopy, Older };
  struct Slot {
    Key key{};
    std::uint64_t size = 0;
    bool used = false;
    bool seen = false;
    Reach reach = Reach::Published;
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
  std::string sha256;  // of the catalog's bytes, when read
  std::vector<CatalogEntry> entries;
  std::vector<bool> seen;  // per entry: the walk met its link
};

// What the folder should hold.
struct ExpectedFolder {
  ParsedManifest manifest;
  std::vector<ExpectedNamespace> namespaces;  // schema 2, in manifest order
  ShardTable shards;
  // The names in generations/ of the indexes of the generations kept (see
  // expected_generations.hpp); the other indexes there are unreached.
  std::unordered_set<std::string> generation_indexes;
};

// Reads manifest.json and every catalog it lists. A manifest that cannot be read ends the load
// (the LoadProblem of code bad-manifest); problems with catalogs are collected in `problems`
// (missing-catalog, bad-catalog-crc, bad-catalog) and their namespaces left without entries.
// `catalog_bytes` adds the bytes of the catalogs read.
Result<ExpectedFolder, LoadProblem> load_expected_folder(const DirFd& root,
                                                         std::vector<LoadProblem>& problems,
                                                         std::uint64_t* catalog_bytes);

}  // namespace pak
