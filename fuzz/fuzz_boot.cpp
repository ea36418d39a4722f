// Fuzz target: boot selection and the schema-1 shard map over a real bundle, loaded from the
// input as an archive (so inputs hold any number of labels, and entries sharing frames). The
// boot pack is selected around the default landblock and around every landblock whose info the
// bundle holds (at most a few); the shard map must list every file once, in key text order.
#include <set>

#include "bake/boot_pack.hpp"
#include "bake/input.hpp"
#include "fuzz_support.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest_v1.hpp"

namespace {

constexpr std::uint64_t kBundleLimit = std::uint64_t{256} << 20;
constexpr std::size_t kMaxLandblocks = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pak::fuzz::MemFile file;
  file.assign({data, size});
  pak::PakSlicerOptions options;
  options.input = file.path();
  auto loaded = pak::read_input_bundle(options, kBundleLimit);
  if (!loaded) return 0;
  const pak::BundleMap& bundle = loaded->bundle;

  std::set<std::uint32_t> landblocks{0xA9B4};
  for (const auto& item : bundle.items()) {
    if (landblocks.size() == kMaxLandblocks) break;
    if (bundle.label(item.ns).as_str() == "eor/cell" && (item.file_id & 0xFFFF) == 0xFFFE)
      landblocks.insert(item.file_id >> 16);
  }
  for (std::uint32_t lb : landblocks) {
    const pak::KeepSet keep = pak::compute_boot_keep_set(bundle, lb).value();
    // The fixed portal files and the landblock's own cell pair are always selected.
    FUZZ_CHECK(keep.contains("eor/portal", 0x0E000002));
    FUZZ_CHECK(keep.contains("eor/cell", lb * 0x10000u + 0xFFFE));
    // Only portal files are added by the walk, and only cell files of the 3 x 3 landblocks.
    for (const auto& [ns, id] : keep.entries()) FUZZ_CHECK(ns == "eor/portal" || ns == "eor/cell");
  }

  pak::ShardMap shards;
  std::vector<pak::ShardMap::Label> labels;
  for (const auto& ns : bundle.labels()) labels.push_back(shards.add_label(ns.as_str()));
  FUZZ_CHECK(shards.label_count() == bundle.labels().size());
  pak::Sha256 sha;
  for (const auto& item : bundle.items())
    shards.add_shard(labels[item.ns], item.file_id, sha.digest(item.bytes), item.bytes.size());
  const auto slots = shards.sorted();
  FUZZ_CHECK(slots.size() == bundle.size());
  for (std::size_t k = 1; k < slots.size(); ++k)
    FUZZ_CHECK(shards.key(slots[k - 1]) < shards.key(slots[k]));
  return 0;
}
