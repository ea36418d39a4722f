// What an output folder should hold, as its published root files say: manifest.json, the catalogs
// it lists and a table of every shard they reach. Loaded by verify and prune before their walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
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

// Memory for a large table: huge pages where the system gives them on request. A table of a
// million keys spans a hundred megabytes that its users reach at random, one slot per file: with
// pages of 4 KiB nearly every lookup would also miss the address translation cache.
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n);
  template <class U>
  bool operator==(const TableAllocator<U>&) const {
    return true;
  }
};

// What TableAllocator hands out and takes back: a large table gets pages of its own.
void* allocate_table(std::size_t bytes);
void free_table(void* p, std::size_t bytes);

template <class T>
T* TableAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(allocate_table(n * sizeof(T)));
}
template <class T>
void TableAllocator<T>::deallocate(T* p, std::size_t n) {
  free_table(p, n * sizeof(T));
}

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
  // The hash that places `key`: what insert and find take, so that a caller going through many
  // keys can have their slots fetched from memory ahead (prefetch) while it works on others.
  std::uint64_t hash(const Key& key) const;
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // Adds a key; when it is there already, returns its slot unchanged (the caller compares sizes).
  Slot& insert(const Key& key, std::uint64_t size, bool* inserted) {
    return insert(key, hash(key), size, inserted);
  }
  Slot& insert(const Key& key, std::uint64_t hash, std::uint64_t size, bool* inserted);
  Slot* find(const Key& key) { return find(key, hash(key)); }
  Slot* find(const Key& key, std::uint64_t hash);
  // Makes room for `keys` keys in all at once, rather than doubling as they come.
  void reserve(std::uint64_t keys);
  // Adds the key of each of `items` (key_size(item) gives the key and the size), in order, with
  // the slots of the next few fetched ahead; done(item, slot, inserted) follows each.
  template <class Items, class KeySize, class Done>
  void insert_each(const Items& items, KeySize key_size, Done done);
  std::uint64_t size() const { return size_; }
  // True when any key has this first byte (the prefix folder is reached).
  bool has_first_byte(std::uint8_t b) const { return first_bytes_[b]; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s.used) f(s);
  }

 private:
  // Whether `keys` keys fit in `slots` slots: at most three quarters are used, so that a search
  // stops within a few slots.
  static bool fits(std::uint64_t keys, std::size_t slots) { return keys * 4 <= slots * 3; }
  void grow(std::size_t slots);
  std::vector<Slot, TableAllocator<Slot>> slots_;
  std::uint64_t size_ = 0;
  std::array<bool, 256> first_bytes_{};
};

template <class Items, class KeySize, class Done>
void ShardTable::insert_each(const Items& items, KeySize key_size, Done done) {
  constexpr std::size_t kAhead = 16;
  const std::size_t n = items.size();
  std::array<std::uint64_t, kAhead> ahead;  // the hashes of items i to i + kAhead - 1
  for (std::size_t i = 0; i < n && i < kAhead; ++i) {
    ahead[i] = hash(key_size(items[i]).first);
    prefetch(ahead[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto [key, size] = key_size(items[i]);
    const std::uint64_t h = ahead[i % kAhead];
    if (i + kAhead < n) {
      ahead[i % kAhead] = hash(key_size(items[i + kAhead]).first);
      prefetch(ahead[i % kAhead]);
    }
    bool inserted = false;
    Slot& slot = insert(key, h, size, &inserted);
    done(items[i], slot, inserted);
  }
}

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
