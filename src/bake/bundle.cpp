// The in-memory bundle: files kept in key order in the byte arena, served as a resource source.
#include "bake/bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <numeric>
#include <optional>

#include "common/log.hpp"

namespace pak {

namespace {

IoError no_memory() {
  return IoError::from_errno(ENOMEM);
}

}  // namespace

BundleMap::Builder::Builder()
    : index_(16, std::hash<ResourceNamespace>{}, CountingEqual{comparisons_.get()}) {}

IoResult<std::span<std::uint8_t>> BundleMap::Builder::NextFile::resize(std::size_t n) {
  auto r = arena_->resize_open(n);
  if (!r) failed_request = std::max<std::uint64_t>(failed_request, n);
  return r;
}

IoResult<std::uint32_t> BundleMap::Builder::index_of(const ResourceNamespace& ns) {
  // Inputs add runs of one label: check the last one first.
  if (last_ < labels_.size() && labels_[last_] == ns) return last_;
  const auto index = static_cast<std::uint32_t>(labels_.size());
  try {
    const auto [it, added] = index_.try_emplace(ns, index);
    if (!added) return last_ = it->second;
    labels_.push_back(ns);
  } catch (const std::bad_alloc&) {
    index_.erase(ns);
    return std::unexpected(no_memory());
  }
  return last_ = index;
}

IoResult<void> BundleMap::Builder::add(const ResourceNamespace& ns, std::uint32_t file_id,
                                       std::span<const std::uint8_t> bytes) {
  auto filled = next_.resize(bytes.size());
  if (!filled) return std::unexpected(std::move(filled).error());
  if (!bytes.empty()) std::memcpy(filled->data(), bytes.data(), bytes.size());
  return add_filled(ns, file_id);
}

void BundleMap::Builder::hash_as_added() {
  if (hasher_ || !items_.empty()) return;
  try {
    hasher_ = std::make_unique<ItemHasher>();
  } catch (const std::exception& e) {
    // No thread (or no memory for one): the files are hashed later, one after the other.
    log::get("pak_slicer")->debug("no second thread to hash while loading: {}", e.what());
  }
}

IoResult<void> BundleMap::Builder::add_filled(const ResourceNamespace& ns, std::uint32_t file_id) {
  const auto index = index_of(ns);
  if (!index) return std::unexpected(index.error());
  // Room for the item before the bytes are claimed, so that a failure strands nothing: the open
  // allocation is simply reused by the next file.
  if (items_.size() == items_.capacity()) {
    try {
      items_.reserve(std::max<std::size_t>(64, items_.size() * 2));
    } catch (const std::bad_alloc&) {
      return std::unexpected(no_memory());
    }
  }
  const auto bytes = arena_->close_open();
  items_.push_back(Item{*index, file_id, bytes});
  held_bytes_ += bytes.size();
  if (hasher_) hasher_->push(bytes);
  return {};
}

template <class KeyLess>
bool BundleMap::Builder::order_with_prefixes(PrefixBlocks& hashed, const KeyLess& key_less,
                                             BundleMap& out) {
  // The same order as below, with the prefixes following their items: positions are sorted
  // (stable, so that among equal keys the one added last stays last and wins), then the
  // prefixes are laid out in that order and their blocks freed before the items are. Without
  // memory for that, the bundle goes without prefixes (the bake then hashes the files itself).
  try {
    std::vector<std::uint32_t> by_key(items_.size());
    std::iota(by_key.begin(), by_key.end(), 0u);
    if (!std::ranges::is_sorted(items_, key_less))
      std::ranges::stable_sort(
          by_key, [&](std::uint32_t a, std::uint32_t b) { return key_less(items_[a], items_[b]); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < by_key.size(); ++i) {
      const Item& item = items_[by_key[i]];
      if (kept > 0 && items_[by_key[kept - 1]].ns == item.ns &&
          items_[by_key[kept - 1]].file_id == item.file_id)
        by_key[kept - 1] = by_key[i];
      else
        by_key[kept++] = by_key[i];
    }
    by_key.resize(kept);
    std::vector<DigestPrefix> prefixes;
    prefixes.reserve(kept);
    for (const std::uint32_t k : by_key) prefixes.push_back(hashed[k]);
    hashed = {};
    std::vector<Item> items;
    items.reserve(kept);
    for (const std::uint32_t k : by_key) items.push_back(items_[k]);
    items_ = {};
    out.items_ = std::move(items);
    out.prefixes_ = std::move(prefixes);
    out.arena_ = std::move(*arena_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

BundleMap BundleMap::Builder::finish() && {
  BundleMap out;
  // Renumber the labels so that index order is label order.
  std::vector<std::uint32_t> order(labels_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::sort(order, [&](auto a, auto b) { return labels_[a] < labels_[b]; });
  std::vector<std::uint32_t> rank(labels_.size());
  out.labels_.reserve(labels_.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    out.labels_.push_back(labels_[order[r]]);
  }
  for (auto& item : items_) item.ns = rank[item.ns];

  auto key_less = [](const Item& a, const Item& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.file_id < b.file_id;
  };
  std::optional<PrefixBlocks> hashed;
  if (hasher_) {
    const auto started = std::chrono::steady_clock::now();
    hashed = hasher_->finish();
    hasher_.reset();
    if (hashed && hashed->size() != items_.size()) hashed.reset();
    const auto hashed_at = std::chrono::steady_clock::now();
    const bool ordered = hashed && order_with_prefixes(*hashed, key_less, out);
    log::get("pak_slicer")
        ->debug(
            "load: the last files hashed {:.3f} s after the last was loaded, the bundle "
            "ordered in {:.3f} s",
            std::chrono::duration<double>(hashed_at - started).count(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - hashed_at).count());
    if (ordered) return out;
  }
  // Stable, so that among equal keys the one added last stays last and wins below.
  if (!std::ranges::is_sorted(items_, key_less)) std::ranges::stable_sort(items_, key_less);
  // Equal keys collapse in place onto the last one added, so no second list is allocated.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (kept > 0 && items_[kept - 1].ns == items_[i].ns &&
        items_[kept - 1].file_id == items_[i].file_id)
      items_[kept - 1] = items_[i];
    else
      items_[kept++] = items_[i];
  }
  items_.resize(kept);
  items_.shrink_to_fit();  // non-binding: without the memory it keeps the larger block
  out.items_ = std::move(items_);
  out.arena_ = std::move(*arena_);
  return out;
}

std::optional<std::span<const std::uint8_t>> BundleMap::find(std::string_view label,
                                                             std::uint32_t file_id) const {
  // Labels are sorted byte-wise, which is also the order of their texts.
  const auto ns = std::ranges::lower_bound(
      labels_, label,
      [this](std::string_view a, std::string_view b) {
        ++label_comparisons_;
        return a < b;
      },
      &ResourceNamespace::as_str);
  if (ns == labels_.end() || ns->as_str() != label) return std::nullopt;
  const auto index = static_cast<std::uint32_t>(ns - labels_.begin());
  auto it =
      std::lower_bound(items_.begin(), items_.end(), std::pair{index, file_id},
                       [](const Item& item, const std::pair<std::uint32_t, std::uint32_t>& k) {
                         return item.ns != k.first ? item.ns < k.first : item.file_id < k.second;
                       });
  if (it == items_.end() || it->ns != index || it->file_id != file_id) return std::nullopt;
  return it->bytes;
}

DatResult<Bytes> BundleSource::get_file_by_key(const ResourceKey& key) const {
  if (const auto bytes = bundle_.find(key.ns, key.file_id))
    return Bytes(bytes->begin(), bytes->end());
  return std::unexpected(
      DatError::other(fmt::format("BundleSource: missing {}:0x{:08X}", key.ns, key.file_id)));
}

}  // namespace pak
