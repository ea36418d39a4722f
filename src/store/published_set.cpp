// What the last publication reached, read before a run changes anything.
#include "store/published_set.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "dat/namespace.hpp"
#include "manifest/catalog_reader.hpp"
#include "manifest/manifest_reader.hpp"
#include "store/bounded_read.hpp"
#include "store/generations.hpp"
#include "store/output_folder.hpp"

namespace pak {

// Builds one sorted array of fixed-width keys from the last publication, read before anything
// changes. Any manifest that cannot be read or parsed yields an empty set, so new_shard then calls
// every key new. Version 1 manifests give 32-byte shard digests. Other versions give 16-byte
// digest prefixes from each namespace's catalog, plus the stored copies named by the folder
// history.
PublishedSet PublishedSet::read(const OutputFolder& out) {
  PublishedSet set;
  if (out.unlisted()) return set;
  const auto& root = out.root();
  // Read within the bounds verify uses: a larger file is not one this tool published, and
  // counts as unreadable.
  auto json = read_regular_file_at(root.get(), std::string(OutputLayout::kManifestName).c_str(),
                                   kMaxManifestBytes);
  if (!json) return set;
  auto manifest = parse_manifest_json(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!manifest) return set;
  const auto manifest_sha256 = sha256_hex(std::span<const std::uint8_t>(*json));
  // The hash is taken over the exact bytes read; the buffer is then released before the catalogs
  // are read.
  json = {};

  if (manifest->version == 1) {
    set.key_bytes_ = 32;
    set.keys_.reserve(manifest->shards.size() * 32);
    for (const auto& s : manifest->shards)
      set.keys_.insert(set.keys_.end(), s.digest.begin(), s.digest.end());
  } else {
    set.key_bytes_ = 16;
    auto catalogs = root.open_beneath(OutputLayout::kCatalogDir);
    for (const auto& label : manifest->namespaces) {
      // Without a catalog folder, no namespace adds keys or a catalog.
      if (!catalogs) break;
      const auto name = namespace_slug(label) + std::string(OutputLayout::kFileSuffix);
      auto bytes = read_catalog_at(catalogs->get(), name.c_str());
      // A catalog that cannot be read or decoded is skipped, so its label has no entry in
      // catalogs_ and new_link calls every id in it new.
      if (!bytes) continue;
      auto decoded = decode_catalog(*bytes);
      if (!decoded) continue;
      for (const auto& e : decoded->entries)
        set.keys_.insert(set.keys_.end(), e.digest_prefix.begin(), e.digest_prefix.end());
      set.catalogs_.emplace(label, std::move(decoded->entries));
    }
    // The copies of the last publication's root files, stored by their contents, when the
    // history names its generation (a run of the earlier layout stored none).
    const auto history = read_folder_history(root);
    // The copies count only when the history's first generation was recorded from these same
    // manifest bytes; otherwise that index could describe a different publication.
    if (history.state == FolderHistory::State::Read &&
        history.history.generations.front().manifest_sha256 == manifest_sha256) {
      const auto& path = history.history.generations.front().index;
      if (auto index = read_generation_index(root, path)) {
        auto add = [&](const StoredCopy& c) {
          const auto p = copy_prefix(c);
          set.keys_.insert(set.keys_.end(), p.begin(), p.end());
        };
        add(index->manifest);
        add(index->boot_pack);
        for (const auto& c : index->catalogs) add(c.file);
        set.index_ = path;
      }
    }
  }
  // Sort the fixed-size keys through an index, then gather them.
  const std::size_t n = set.keys_.size() / set.key_bytes_;
  // Sorting 4-byte indices moves less than swapping 16- or 32-byte keys, and memcmp keeps a plain
  // byte order.
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  const auto* base = set.keys_.data();
  const auto width = set.key_bytes_;
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(base + std::size_t{a} * width, base + std::size_t{b} * width, width) < 0;
  });
  std::vector<std::uint8_t> sorted(set.keys_.size());
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(sorted.data() + i * width, base + std::size_t{order[i]} * width, width);
  set.keys_ = std::move(sorted);
  return set;
}

// Binary search over the sorted keys. For example, with 3 keys, lo=0 and hi=3 give mid=1; a key
// below it sets hi=1, and the next mid is 0.
bool PublishedSet::new_shard(std::span<const std::uint8_t> key) const {
  // A key of another width can never match, so it counts as new.
  if (key.size() != key_bytes_) return true;
  std::size_t lo = 0, hi = keys_.size() / key_bytes_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(keys_.data() + mid * key_bytes_, key.data(), key_bytes_);
    if (c == 0) return false;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return true;
}

const std::vector<CatalogEntry>* PublishedSet::catalog(std::string_view label) const {
  const auto it = catalogs_.find(label);
  return it == catalogs_.end() ? nullptr : &it->second;
}

bool PublishedSet::new_link(std::string_view label, std::uint32_t id,
                            const DigestPrefix& prefix) const {
  const auto it = catalogs_.find(label);
  if (it == catalogs_.end()) return true;
  const auto& entries = it->second;
  // lower_bound requires the catalog entries to be sorted by file_id.
  const auto e = std::ranges::lower_bound(entries, id, {}, &CatalogEntry::file_id);
  // A link is new when its id is absent or its digest prefix differs.
  return e == entries.end() || e->file_id != id || e->digest_prefix != prefix;
}

}  // namespace pak
