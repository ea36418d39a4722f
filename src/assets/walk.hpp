// The model dependency walk: from one model id, every portal file the model draws on (parts,
// surfaces, surface textures, one texture each, palettes), gathered into a KeepSet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dat/namespace.hpp"

namespace pak {

// A set of (namespace label, file id) pairs. Membership is one label comparison per distinct
// label (there are a handful) plus one hash lookup of the id; iteration order is unspecified.
class KeepSet {
 public:
  // Adds the pair; true when it was not yet present.
  bool insert(std::string_view ns, std::uint32_t id);
  bool contains(std::string_view ns, std::uint32_t id) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Every pair, in no particular order.
  std::vector<std::pair<std::string, std::uint32_t>> entries() const;

 private:
  struct Bucket {
    std::string ns;
    std::unordered_set<std::uint32_t> ids;
  };
  const Bucket* find(std::string_view ns) const;
  std::vector<Bucket> buckets_;
};

// The surface ids listed at the start of a gfx obj: a packed count at offset 8 (1, 2 or 4
// bytes, told by the top two bits of its first byte), then that many u32 ids. nullopt when the
// bytes do not hold the complete list.
std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(
    std::span<const std::uint8_t> bytes);

// The deepest level of setup model parts that is still walked; calls deeper return at once.
inline constexpr std::uint32_t kMaxWalkDepth = 4;

// Adds `id` and everything it depends on to `keep` as pairs of the portal namespace, fetching each
// file from `source` right after its id is first added, so nothing is fetched twice across calls
// that share one set. An id already in the set is not followed again. Failures (missing or
// undecodable files) only end their branch; the failing file's own id stays in the set.
void walk_model(const ResourceSource& source, std::uint32_t id, KeepSet& keep, std::uint32_t depth);

}  // namespace pak
