// The in-memory bundle: every input file, uncompressed, ordered by (namespace label bytes, file
// id), and its ResourceSource view. The files' bytes lie one after the other in an arena owned by
// the bundle; an item is a view of them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bake/byte_arena.hpp"
#include "bake/item_hasher.hpp"
#include "common/io_error.hpp"
#include "common/output_buffer.hpp"
#include "dat/namespace.hpp"
#include "manifest/digest.hpp"

namespace pak {

class BundleMap {
 public:
  struct Item {
    std::uint32_t ns;  // index into labels(); label order equals index order
    std::uint32_t file_id;
    std::span<const std::uint8_t> bytes;  // owned by the bundle
  };

  // Collects files in any order; finish() sorts them. A key added twice keeps the bytes added
  // last. Running out of memory is an error value ("Cannot allocate memory (os error 12)"); the
  // builder then holds what it held before the failing call.
  class Builder {
   public:
    Builder();

    // Copies `bytes` into the bundle's storage.
    IoResult<void> add(const ResourceNamespace& ns, std::uint32_t file_id,
                       std::span<const std::uint8_t> bytes);
    IoResult<void> add(const ResourceNamespace& ns, std::uint32_t file_id, const Bytes& bytes) {
      return add(ns, file_id, std::span<const std::uint8_t>(bytes));
    }

    // The storage of the next file: a reader decodes straight into it, and add_filled() then
    // files its bytes under their key, so a file's contents are held once. Filling it again
    // without add_filled() replaces what it held.
    OutputBuffer& next_file() { return next_; }
    IoResult<void> add_filled(const ResourceNamespace& ns, std::uint32_t file_id);

    std::size_t size() const { return items_.size(); }
    // The bytes of the files added so far.
    std::uint64_t held_bytes() const { return held_bytes_; }
    // The largest size next_file() was asked for and could not get (0 when none failed).
    std::uint64_t failed_request() const { return next_.failed_request; }
    // Label comparisons made so far to find the index of a label.
    std::uint64_t label_comparisons() const { return *comparisons_; }
    // Makes the storage fail once it would map more than `bytes` (for tests).
    void set_memory_limit(std::uint64_t bytes) { arena_->set_limit(bytes); }
    // Hashes each file on a second thread as it is added (see ItemHasher), so that the bundle
    // comes with digest_prefixes(). Without a thread to run it on, nothing changes but that.
    void hash_as_added();

    BundleMap finish() &&;

   private:
    class NextFile final : public OutputBuffer {
     public:
      explicit NextFile(ByteArena& arena) : arena_(&arena) {}
      IoResult<std::span<std::uint8_t>> resize(std::size_t n) override;
      std::span<std::uint8_t> bytes() override { return arena_->open_bytes(); }
      std::uint64_t failed_request = 0;

     private:
      ByteArena* arena_;
    };
    // Equality of labels that counts how often it is asked.
    struct CountingEqual {
      std::uint64_t* count;
      bool operator()(const ResourceNamespace& a, const ResourceNamespace& b) const {
        ++*count;
        return a == b;
      }
    };

    IoResult<std::uint32_t> index_of(const ResourceNamespace& ns);
    // finish() for a bundle whose files were hashed while added; false when memory ran out.
    template <class KeyLess>
    bool order_with_prefixes(PrefixBlocks& hashed, const KeyLess& key_less, BundleMap& out);

    // On the heap so that the map's equality keeps pointing at it when the builder moves.
    std::unique_ptr<std::uint64_t> comparisons_ = std::make_unique<std::uint64_t>(0);
    std::vector<ResourceNamespace> labels_;
    std::unordered_map<ResourceNamespace, std::uint32_t, std::hash<ResourceNamespace>,
                       CountingEqual>
        index_;
    std::vector<Item> items_;
    // On the heap so that next_ keeps pointing at it when the builder moves.
    std::unique_ptr<ByteArena> arena_ = std::make_unique<ByteArena>();
    NextFile next_{*arena_};
    // After the arena: destroyed first, so that its thread stops before the bytes go.
    std::unique_ptr<ItemHasher> hasher_;
    std::uint64_t held_bytes_ = 0;
    std::uint32_t last_ = 0;
  };

  BundleMap() = default;

  // Items in bundle order: labels byte-wise ascending, then file ids ascending.
  std::span<const Item> items() const { return items_; }
  // The first 16 bytes of the SHA-256 of each item's bytes, in the same order, when the builder
  // hashed them as they were added; empty otherwise.
  std::span<const DigestPrefix> digest_prefixes() const { return prefixes_; }
  const ResourceNamespace& label(std::uint32_t ns) const { return labels_[ns]; }
  std::span<const ResourceNamespace> labels() const { return labels_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The bytes stored under (label, id), compared byte for byte; nothing when absent. A binary
  // search over the labels, then over that label's items.
  std::optional<std::span<const std::uint8_t>> find(std::string_view label,
                                                    std::uint32_t file_id) const;
  // Label comparisons made by find() so far.
  std::uint64_t label_comparisons() const { return label_comparisons_; }

 private:
  std::vector<ResourceNamespace> labels_;
  std::vector<Item> items_;
  std::vector<DigestPrefix> prefixes_;
  ByteArena arena_;
  mutable std::uint64_t label_comparisons_ = 0;
};

// The bundle seen as a ResourceSource; it borrows the bundle and must not outlive it.
class BundleSource final : public ResourceSource {
 public:
  explicit BundleSource(const BundleMap& bundle) : bundle_(bundle) {}
  // A copy of the file's bytes, or Other("BundleSource: missing {label}:0x{id:08X}").
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override;

 private:
  const BundleMap& bundle_;
};

}  // namespace pak
