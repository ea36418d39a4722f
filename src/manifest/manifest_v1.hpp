// The schema-1 manifest: the records of manifest.json and their serialisation.
//
// A real bundle holds about a million files, so the shard map does not hold three strings per
// file: it stores one compact slot per file (label index, file id, size, digest) and builds the
// key, hash and URL texts only while the document is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manifest/digest.hpp"
#include "manifest/json_writer.hpp"

namespace pak {

// Iteration numbers of the source data files (shared by both schemas).
struct ManifestSource {
  std::uint32_t portal_dat_iteration = 0;
  std::uint32_t cell_dat_iteration = 0;
  std::uint32_t local_dat_iteration = 0;

  friend bool operator==(const ManifestSource&, const ManifestSource&) = default;
};

// Writes the record as an object value (after a key()).
void write_json(JsonWriter& w, const ManifestSource& source);

// Opens the root object and writes the members both schemas begin with: version, generated_at,
// source.
void write_manifest_head(JsonWriter& w, std::uint32_t version, std::string_view generated_at,
                         const ManifestSource& source);
// Writes the key "boot_pack", opens its object and writes url, size and sha256; the caller adds
// what its schema has more and closes the object.
void write_boot_pack_head(JsonWriter& w, std::string_view url, std::uint64_t size,
                          std::string_view sha256);

// The boot archive: where it is, how long, its 64-character SHA-256 and the shard keys of the
// files it stores, in storage order.
struct BootPack {
  std::string url = "boot.qfa";
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> covers;

  friend bool operator==(const BootPack&, const BootPack&) = default;
};

// One member of "shards" as it appears in the document.
struct ShardEntry {
  std::string sha256;  // 64 lower-case hex characters
  std::uint64_t size = 0;
  std::string url;  // "shards/" + sha256 + ".bin"

  // The entry of a file with this digest and length.
  static ShardEntry from_digest(const Sha256Digest& digest, std::uint64_t size);

  friend bool operator==(const ShardEntry&, const ShardEntry&) = default;
};

// An ordered map from shard key ("label:0xXXXXXXXX") to ShardEntry, stored compactly.
//
// Fill it incrementally while hashing the bundle:
//   ShardMap::Label portal = map.add_label("eor/portal");
//   map.add_shard(portal, 0x0E000002, digest, bytes.size());
// Iteration is in byte-wise order of the whole key text; a key put twice keeps the entry put later
// (like assigning into a map). Sorting happens lazily, on the first read after a change, so the
// read accessors are const but the map is not safe for concurrent readers before that first read.
class ShardMap {
 public:
  // A handle for a registered label; only meaningful for the map that returned it.
  class Label {
   public:
    std::uint32_t index() const { return index_; }
    friend bool operator==(Label, Label) = default;

   private:
    friend class ShardMap;
    explicit Label(std::uint32_t index) : index_(index) {}
    std::uint32_t index_;
  };

  // One stored file. 48 bytes.
  struct Slot {
    Sha256Digest digest;
    std::uint64_t size;
    std::uint32_t file_id;
    std::uint32_t label;  // index into the label table
  };

  // Registers a label (once; later calls with the same text return the same handle). A hash
  // lookup: any number of labels costs constant time per call.
  Label add_label(std::string_view label);
  // Puts the file (label, file_id) with its content digest and length.
  void add_shard(Label label, std::uint32_t file_id, const Sha256Digest& digest,
                 std::uint64_t size);
  // Convenience form that registers the label on first use.
  void add_shard(std::string_view label, std::uint32_t file_id, const Sha256Digest& digest,
                 std::uint64_t size) {
    add_shard(add_label(label), file_id, digest, size);
  }
  // The `i`-th file added, until the first call of sorted() (or size()) puts them in key order.
  const Slot& added(std::size_t i) const { return slots_[i]; }
  // Reserves room for `n` files.
  void reserve(std::size_t n) { slots_.reserve(n); }

  // The number of distinct keys.
  std::size_t size() const { return sorted().size(); }
  bool empty() const { return slots_.empty(); }
  // The members in key order.
  std::span<const Slot> sorted() const;

  std::size_t label_count() const { return labels_.size(); }
  // Label comparisons made by add_label() so far.
  std::uint64_t label_comparisons() const { return *label_comparisons_; }
  std::string_view label_text(std::uint32_t index) const { return labels_[index]; }
  // The key text and the document entry of a slot.
  std::string key(const Slot& slot) const {
    return format_shard_key(labels_[slot.label], slot.file_id);
  }
  static ShardEntry entry(const Slot& slot) {
    return ShardEntry::from_digest(slot.digest, slot.size);
  }

 private:
  void normalize() const;

  // Hash and equality over label texts, without building a string for a lookup; the equality
  // counts how often it is asked.
  struct LabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct LabelEqual {
    using is_transparent = void;
    std::uint64_t* count;
    bool operator()(std::string_view a, std::string_view b) const {
      ++*count;
      return a == b;
    }
  };

  // On the heap so that the index's equality keeps pointing at it when the map moves.
  std::shared_ptr<std::uint64_t> label_comparisons_ = std::make_shared<std::uint64_t>(0);
  std::vector<std::string> labels_;
  // Label text to its index in labels_.
  std::unordered_map<std::string, std::uint32_t, LabelHash, LabelEqual> label_index_{
      16, LabelHash{}, LabelEqual{label_comparisons_.get()}};
  mutable std::vector<Slot> slots_;
  mutable bool normalized_ = true;
};

// The root of a schema-1 manifest.json.
struct Manifest {
  std::uint32_t version = 1;
  std::string generated_at;
  ManifestSource source;
  BootPack boot_pack;
  ShardMap shards;

  // The complete document: two-space indentation, members in record order, shards in key order,
  // no final newline. Written into one buffer sized up front.
  std::string to_json() const;
};

}  // namespace pak
