#include "tool/bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace pak {

std::uint32_t BundleMap::Builder::index_of(const ResourceNamespace& ns) {
  // Inputs hold a handful of labels and add runs of one label: check the last one first.
  if (last_ < labels_.size() && labels_[last_] == ns) return last_;
  for (std::uint32_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == ns) return last_ = i;
  }
  labels_.push_back(ns);
  return last_ = static_cast<std::uint32_t>(labels_.size() - 1);
}

void BundleMap::Builder::add(const ResourceNamespace& ns, std::uint32_t file_id,
                             std::span<const std::uint8_t> bytes) {
  const std::uint32_t index = index_of(ns);
  // Room for the item first, so that a failed allocation never strands a copy in the arena.
  if (items_.size() == items_.capacity())
    items_.reserve(std::max<std::size_t>(64, items_.size() * 2));
  items_.push_back(Item{index, file_id, arena_.copy(bytes)});
}

BundleMap BundleMap::Builder::finish() && {
  BundleMap out;
  // Renumber the labels so that index order is label order.
  std::vector<std::uint32_t> order(labels_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::sort(order, [&](auto a, auto b) { return labels_[a] < labels_[b]; });
  std::vector<std::uint32_t> rank(labels_.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    out.labels_.push_back(labels_[order[r]]);
  }
  for (auto& item : items_) item.ns = rank[item.ns];

  auto key_less = [](const Item& a, const Item& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.file_id < b.file_id;
  };
  // Stable, so that among equal keys the one added last stays last and wins below.
  if (!std::ranges::is_sorted(items_, key_less)) std::ranges::stable_sort(items_, key_less);
  std::vector<Item> unique;
  unique.reserve(items_.size());
  for (auto& item : items_) {
    if (!unique.empty() && unique.back().ns == item.ns && unique.back().file_id == item.file_id)
      unique.back() = item;
    else
      unique.push_back(item);
  }
  items_.clear();
  items_.shrink_to_fit();
  out.items_ = std::move(unique);
  out.arena_ = std::move(arena_);
  return out;
}

std::optional<std::span<const std::uint8_t>> BundleMap::find(std::string_view label,
                                                             std::uint32_t file_id) const {
  auto ns = std::ranges::find_if(labels_, [&](const auto& l) { return l.as_str() == label; });
  if (ns == labels_.end()) return std::nullopt;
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
