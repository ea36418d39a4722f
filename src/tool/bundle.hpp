// The in-memory bundle: every input file, uncompressed, ordered by (namespace label bytes, file
// id), and its ResourceSource view. The files' bytes lie one after the other in an arena owned by
// the bundle; an item is a view of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dat/namespace.hpp"
#include "tool/byte_arena.hpp"

namespace pak {

class BundleMap {
 public:
  struct Item {
    std::uint32_t ns;  // index into labels(); label order equals index order
    std::uint32_t file_id;
    std::span<const std::uint8_t> bytes;  // owned by the bundle
  };

  // Collects files in any order; finish() sorts them. A key added twice keeps the bytes added
  // last.
  class Builder {
   public:
    // Copies `bytes` into the bundle's storage.
    void add(const ResourceNamespace& ns, std::uint32_t file_id,
             std::span<const std::uint8_t> bytes);
    void add(const ResourceNamespace& ns, std::uint32_t file_id, const Bytes& bytes) {
      add(ns, file_id, std::span<const std::uint8_t>(bytes));
    }
    std::size_t size() const { return items_.size(); }
    BundleMap finish() &&;

   private:
    std::uint32_t index_of(const ResourceNamespace& ns);
    std::vector<ResourceNamespace> labels_;
    std::vector<Item> items_;
    ByteArena arena_;
    std::uint32_t last_ = 0;
  };

  BundleMap() = default;

  // Items in bundle order: labels byte-wise ascending, then file ids ascending.
  std::span<const Item> items() const { return items_; }
  const ResourceNamespace& label(std::uint32_t ns) const { return labels_[ns]; }
  std::span<const ResourceNamespace> labels() const { return labels_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The bytes stored under (label, id), compared byte for byte; nothing when absent.
  std::optional<std::span<const std::uint8_t>> find(std::string_view label,
                                                    std::uint32_t file_id) const;

 private:
  std::vector<ResourceNamespace> labels_;
  std::vector<Item> items_;
  ByteArena arena_;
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
