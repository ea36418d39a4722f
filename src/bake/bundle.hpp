// The in-memory bundle: every input file, uncompressed, ordered by (namespace label bytes, file
// id), and its ResourceSource view. The files' bytes lie one after the other in an arena owned by
// the bundle; an item is a view of them. A bundle may instead leave its files in the DAT files
// they came from (see Builder::leave_in_inputs) and read one again when its bytes are needed.
#pragma once

#include <array>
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
#include "dat/dat_database.hpp"
#include "dat/namespace.hpp"
#include "manifest/digest.hpp"

namespace pak {

class BundleMap {
 public:
  struct Item {
    std::uint32_t ns;  // index into labels(); label order equals index order
    std::uint32_t file_id;
    std::span<const std::uint8_t> bytes;  // owned by the bundle; empty when left in the input
    std::uint64_t size;                   // of the file's bytes, held or not
    std::uint32_t source;                 // where a file left in the input is, else kHeld
  };
  static constexpr std::uint32_t kHeld = UINT32_MAX;

  // The DAT files a bundle left its files in, and where each file is in them.
  class InputFiles {
   public:
    // The place of the next database's entry; the database itself follows with add_database().
    std::uint32_t add_entry(const DatFileEntry& entry);
    void add_database(DatDatabase database);
    DatResult<void> read(std::uint32_t source, Bytes& out);

   private:
    std::vector<DatDatabase> databases_;
    std::vector<std::pair<std::uint32_t, DatFileEntry>> entries_;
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
    OutputBuffer& next_file() {
      return ring_ ? static_cast<OutputBuffer&>(*ring_) : static_cast<OutputBuffer&>(next_);
    }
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
    // Keeps no file's bytes: each is decoded into one of two reused halves of a buffer, hashed
    // there on the second thread, and left in the DAT file it came from (add_filled() with its
    // entry, then keep_database()). A run over a folder that holds most of its files already so
    // touches a few megabytes instead of as much fresh memory as the input. Needs the hashing
    // thread; false (and nothing changes) without one, or once a file was added.
    bool leave_in_inputs(std::size_t half = std::size_t{32} << 20);
    bool leaves_in_inputs() const { return ring_ != nullptr; }
    // Files a left-in bundle reads from the database handed over next.
    IoResult<void> add_filled(const ResourceNamespace& ns, std::uint32_t file_id,
                              const DatFileEntry& entry);
    IoResult<void> keep_database(DatDatabase database);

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

    // The next file of a left-in bundle: two halves filled in turn, a half filled again only once
    // the hashing thread is done with its files; a file larger than a half gets a buffer of its
    // own, reused once the thread is done with it.
    class RingFile final : public OutputBuffer {
     public:
      RingFile(ItemHasher& hasher, std::size_t half) : hasher_(&hasher), half_(half) {}
      IoResult<std::span<std::uint8_t>> resize(std::size_t n) override;
      std::span<std::uint8_t> bytes() override { return {open_, open_size_}; }
      std::span<const std::uint8_t> close();

     private:
      ItemHasher* hasher_;
      std::size_t half_;
      std::array<std::vector<std::uint8_t>, 2> halves_;
      std::array<std::uint64_t, 2> pushed_when_left_{};
      std::vector<std::uint8_t> large_;
      std::size_t current_ = 0;
      std::size_t used_ = 0;
      std::uint8_t* open_ = nullptr;
      std::size_t open_size_ = 0;
      bool open_in_large_ = false;
    };

    IoResult<std::uint32_t> index_of(const ResourceNamespace& ns);
    // Files the file just filled: its bytes held, or left in the input at `left_in`.
    IoResult<void> add_item(const ResourceNamespace& ns, std::uint32_t file_id,
                            const DatFileEntry* left_in);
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
    std::unique_ptr<RingFile> ring_;  // a left-in bundle's next file
    std::unique_ptr<InputFiles> inputs_;
    // After the arena and the ring: destroyed first, so that its thread stops before the bytes go.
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
  // The index of the item under (label, id), as find() looks for it.
  std::optional<std::size_t> find_index(std::string_view label, std::uint32_t file_id) const;

  // Whether the files were left in the input (see Builder::leave_in_inputs).
  bool left_in_inputs() const { return inputs_ != nullptr; }
  // The bytes of item `i`: the bundle's own, or read again from the input into `scratch` and
  // checked against the digest prefix taken while loading. A failure names the file:
  // Other("read {label}/{id:#x}: {what}"), where a file that no longer has those bytes says
  // "changed while the bake ran: ...".
  DatResult<std::span<const std::uint8_t>> read(std::size_t i, Bytes& scratch) const;

 private:
  std::vector<ResourceNamespace> labels_;
  std::vector<Item> items_;
  std::vector<DigestPrefix> prefixes_;
  ByteArena arena_;
  // Read through a const bundle: reads move the databases' windows, nothing a caller sees.
  std::unique_ptr<InputFiles> inputs_;
  mutable std::uint64_t label_comparisons_ = 0;
};

// The bundle seen as a ResourceSource; it borrows the bundle and must not outlive it.
class BundleSource final : public ResourceSource {
 public:
  explicit BundleSource(const BundleMap& bundle) : bundle_(bundle) {}
  // A copy of the file's bytes, or Other("BundleSource: missing {label}:0x{id:08X}"), or the
  // error of a file that could not be read again from the input (kept in failure()).
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override;
  // The first error of a file that is there but could not be read.
  const std::optional<DatError>& failure() const { return failure_; }

 private:
  const BundleMap& bundle_;
  mutable std::optional<DatError> failure_;
};

}  // namespace pak
