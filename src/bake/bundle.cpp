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
#include "common/try.hpp"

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

IoResult<void> BundleMap::Builder::add_item(const ResourceNamespace& ns, std::uint32_t file_id,
                                            const DatFileEntry* left_in) {
  const auto index = index_of(ns);
  if (!index) return std::unexpected(index.error());
  // Room for the item (and the place of a file left in the input) before the bytes are claimed,
  // so that a failure strands nothing: the open allocation is simply reused by the next file.
  std::uint32_t source = kHeld;
  try {
    if (items_.size() == items_.capacity())
      items_.reserve(std::max<std::size_t>(64, items_.size() * 2));
    if (left_in) source = inputs_->add_entry(*left_in);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
  const auto bytes = left_in ? ring_->close() : arena_->close_open();
  items_.push_back(Item{*index, file_id, left_in ? std::span<const std::uint8_t>{} : bytes,
                        bytes.size(), source});
  held_bytes_ += bytes.size();
  if (hasher_) hasher_->push(bytes);
  return {};
}

IoResult<void> BundleMap::Builder::add_filled(const ResourceNamespace& ns, std::uint32_t file_id) {
  return add_item(ns, file_id, nullptr);
}

IoResult<void> BundleMap::Builder::add_filled(const ResourceNamespace& ns, std::uint32_t file_id,
                                              const DatFileEntry& entry) {
  return add_item(ns, file_id, ring_ ? &entry : nullptr);
}

bool BundleMap::Builder::leave_in_inputs(std::size_t half) {
  if (ring_ || !items_.empty() || !hasher_) return false;
  try {
    inputs_ = std::make_unique<InputFiles>();
    ring_ = std::make_unique<RingFile>(*hasher_, half);
  } catch (const std::bad_alloc&) {
    inputs_.reset();
    return false;
  }
  return true;
}

IoResult<void> BundleMap::Builder::keep_database(DatDatabase database) {
  database.keep_for_reads();
  try {
    inputs_->add_database(std::move(database));
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
  return {};
}

IoResult<std::span<std::uint8_t>> BundleMap::Builder::RingFile::resize(std::size_t n) {
  try {
    if (open_in_large_) {
      large_.resize(n);
      open_ = large_.data();
    } else if (n <= half_ && used_ + n <= half_ && !halves_[current_].empty()) {
      open_ = halves_[current_].data() + used_;
    } else if (n <= half_) {
      // The other half, once the thread is done with the files it held.
      const std::size_t other = halves_[current_].empty() ? current_ : 1 - current_;
      if (other != current_) pushed_when_left_[current_] = hasher_->pushed();
      hasher_->wait_hashed(pushed_when_left_[other]);
      if (halves_[other].empty()) halves_[other].resize(half_);
      if (open_size_ > 0 && open_ != halves_[other].data())
        std::memmove(halves_[other].data(), open_, std::min(open_size_, n));
      current_ = other;
      used_ = 0;
      open_ = halves_[current_].data();
    } else {
      // The large buffer is free again once every file handed over is hashed.
      hasher_->wait_hashed(hasher_->pushed());
      std::vector<std::uint8_t> grown(n);
      if (open_size_ > 0) std::memcpy(grown.data(), open_, std::min(open_size_, n));
      large_ = std::move(grown);
      open_ = large_.data();
      open_in_large_ = true;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
  open_size_ = n;
  return std::span<std::uint8_t>(open_, open_size_);
}

std::span<const std::uint8_t> BundleMap::Builder::RingFile::close() {
  const std::span<const std::uint8_t> out(open_, open_size_);
  if (!open_in_large_) used_ += open_size_;
  open_ = nullptr;
  open_size_ = 0;
  open_in_large_ = false;
  return out;
}

std::uint32_t BundleMap::InputFiles::add_entry(const DatFileEntry& entry) {
  entries_.emplace_back(static_cast<std::uint32_t>(databases_.size()), entry);
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

void BundleMap::InputFiles::add_database(DatDatabase database) {
  databases_.push_back(std::move(database));
}

DatResult<void> BundleMap::InputFiles::read(std::uint32_t source, Bytes& out) {
  const auto& [database, entry] = entries_.at(source);
  return databases_.at(database).read_entry_into(entry, out);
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
    out.inputs_ = std::move(inputs_);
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
    ring_.reset();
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
  out.inputs_ = std::move(inputs_);
  return out;
}

std::optional<std::size_t> BundleMap::find_index(std::string_view label,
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
  return static_cast<std::size_t>(it - items_.begin());
}

std::optional<std::span<const std::uint8_t>> BundleMap::find(std::string_view label,
                                                             std::uint32_t file_id) const {
  const auto i = find_index(label, file_id);
  if (!i) return std::nullopt;
  return items_[*i].bytes;
}

DatResult<std::span<const std::uint8_t>> BundleMap::read(std::size_t i, Bytes& scratch) const {
  const Item& item = items_.at(i);
  if (item.source == kHeld) return item.bytes;
  const auto failed = [&](std::string_view what) {
    return std::unexpected(DatError::other(
        fmt::format("read {}/{:#x}: {}", label(item.ns).as_str(), item.file_id, what)));
  };
  if (auto r = inputs_->read(item.source, scratch); !r)
    return failed(r.error().kind() == DatError::Kind::Other ? r.error().text()
                                                            : r.error().to_string());
  // The digest taken while loading names the shard: bytes that differ from it now (the DAT file
  // written meanwhile) are never stored under it.
  if (scratch.size() != item.size || prefixes_.size() != items_.size() ||
      digest_prefix(Sha256().digest(scratch)) != prefixes_[i])
    return failed(
        "changed while the bake ran: its bytes are no longer the ones it was loaded with");
  return std::span<const std::uint8_t>(scratch);
}

DatResult<Bytes> BundleSource::get_file_by_key(const ResourceKey& key) const {
  const auto i = bundle_.find_index(key.ns, key.file_id);
  if (!i)
    return std::unexpected(
        DatError::other(fmt::format("BundleSource: missing {}:0x{:08X}", key.ns, key.file_id)));
  Bytes scratch;
  auto bytes = bundle_.read(*i, scratch);
  if (!bytes) {
    if (!failure_) failure_ = bytes.error();
    return std::unexpected(std::move(bytes).error());
  }
  if (bytes->data() == scratch.data()) return scratch;
  return Bytes(bytes->begin(), bytes->end());
}

}  // namespace pak
