// A patched world against the same world without the patch: exactly the asked share of files
// changed, every other file byte for byte the same, the same bytes on every run, and nothing the
// bake follows (references between assets, damaged files) moved.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "assets/landblock.hpp"
#include "assets/walk.hpp"
#include "worldgen/world_model.hpp"

namespace pak::worldgen {
namespace {

World demo_world(std::uint64_t seed, std::uint32_t patch_per_million) {
  WorldParams p = preset_params(Preset::Demo, seed);
  p.patch_per_million = patch_per_million;
  return World(p);
}

// The ids whose contents differ between two worlds with the same files.
std::vector<std::uint32_t> changed_ids(const World& a, const World& b, DatKind kind) {
  std::vector<std::uint32_t> changed;
  Bytes x, y;
  for (std::uint32_t id : a.file_ids(kind)) {
    a.file_contents(kind, id, x);
    b.file_contents(kind, id, y);
    if (x != y) changed.push_back(id);
  }
  return changed;
}

// Portal files served straight from a world's contents, as the bake's bundle serves them.
class WorldSource : public ResourceSource {
 public:
  explicit WorldSource(const World& world) : world_(world) {}
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    const auto& ids = world_.file_ids(DatKind::Portal);
    if (key.ns != kPortalLabel || !std::binary_search(ids.begin(), ids.end(), key.file_id))
      return std::unexpected(DatError::not_found(key.file_id));
    Bytes out;
    world_.file_contents(DatKind::Portal, key.file_id, out);
    return out;
  }

 private:
  const World& world_;
};

TEST(WorldPatch, ChangesExactlyTheShareAndKeepsEveryOtherFile) {
  struct Case {
    std::uint64_t seed;
    std::uint32_t per_million;
  };
  for (const Case c : {Case{1, 10'000}, Case{6, 50'000}, Case{3, 2'500}, Case{2, kPatchWhole}}) {
    SCOPED_TRACE(fmt::format("seed {}, {} per million", c.seed, c.per_million));
    const World plain = demo_world(c.seed, 0);
    const World patched = demo_world(c.seed, c.per_million);
    std::size_t files = 0, changed_files = 0;
    std::set<std::uint32_t> portal_kinds;
    for (DatKind kind : kAllDats) {
      SCOPED_TRACE(std::string(dat_file_name(kind)));
      ASSERT_EQ(patched.file_ids(kind), plain.file_ids(kind)) << "the same files, by id";
      EXPECT_TRUE(plain.patched_ids(kind).empty());
      const std::vector<std::uint32_t> changed = changed_ids(plain, patched, kind);
      EXPECT_EQ(changed, patched.patched_ids(kind)) << "what changed is what the patch names";
      const std::uint64_t n = plain.file_ids(kind).size();
      if (c.per_million < kPatchWhole) {
        // The share of this data file's files, rounded to the nearest file.
        EXPECT_EQ(changed.size(), (n * c.per_million + kPatchWhole / 2) / kPatchWhole);
      } else {
        // Everything a patch can change without moving a reference: all but the damaged files
        // and the landblock infos without objects (the local files have neither).
        EXPECT_GT(changed.size(), n * 9 / 10);
        if (kind == DatKind::Local)
          EXPECT_EQ(changed.size(), n);
        else
          EXPECT_LT(changed.size(), n);
      }
      files += n;
      changed_files += changed.size();
      if (kind == DatKind::Portal)
        for (std::uint32_t id : changed) portal_kinds.insert(id >> 24);
    }
    const double share = static_cast<double>(changed_files) / static_cast<double>(files);
    if (c.per_million < kPatchWhole) {
      EXPECT_NEAR(share, c.per_million / 1e6, 0.002) << changed_files << " of " << files;
    }
    // From 5 % on, every kind of portal file of the demo world has some changed.
    if (c.per_million >= 50'000) {
      for (std::uint32_t kind : {0x01u, 0x02u, 0x04u, 0x05u, 0x06u, 0x08u})
        EXPECT_TRUE(portal_kinds.contains(kind)) << fmt::format("kind 0x{:02X}", kind);
    }
  }
}

TEST(WorldPatch, SameSeedAndShareGiveTheSameBytesALargerShareChangesMore) {
  const World a = demo_world(4, 10'000), b = demo_world(4, 10'000);
  const World wider = demo_world(4, 30'000), other_seed = demo_world(5, 10'000);
  for (DatKind kind : kAllDats) {
    SCOPED_TRACE(std::string(dat_file_name(kind)));
    EXPECT_TRUE(changed_ids(a, b, kind).empty());
    const auto& small = a.patched_ids(kind);
    const auto& large = wider.patched_ids(kind);
    EXPECT_GT(large.size(), small.size());
    EXPECT_TRUE(std::includes(large.begin(), large.end(), small.begin(), small.end()));
  }
  // Another seed is another world; its patch falls on other ids.
  EXPECT_NE(a.patched_ids(DatKind::Cell), other_seed.patched_ids(DatKind::Cell));
}

// Everything the bake decodes reads the same in the patched world: each landblock's objects and
// buildings, and what the model walk reaches from them. A fifth of the files is patched, so that
// every kind of decoded asset is hit many times.
TEST(WorldPatch, ReferencesAndDamageStayAsTheyWere) {
  const World plain = demo_world(8, 0);
  const World patched = demo_world(8, 200'000);
  const WorldSource plain_source(plain), patched_source(patched);

  KeepSet plain_keep, patched_keep;
  std::size_t infos = 0, patched_infos = 0;
  Bytes x, y;
  for (const LandblockPlan& lb : plain.landblocks()) {
    const std::uint32_t id = landblock::landblock_info_id(lb.landblock);
    const auto& cell_ids = plain.file_ids(DatKind::Cell);
    if (!std::binary_search(cell_ids.begin(), cell_ids.end(), id)) continue;
    plain.file_contents(DatKind::Cell, id, x);
    patched.file_contents(DatKind::Cell, id, y);
    auto before = LandblockInfo::unpack(x);
    auto after = LandblockInfo::unpack(y);
    ASSERT_EQ(before.has_value(), after.has_value()) << fmt::format("0x{:08X}", id);
    if (!before) continue;
    ++infos;
    patched_infos += x != y;
    ASSERT_EQ(before->objects.size(), after->objects.size());
    for (std::size_t k = 0; k < before->objects.size(); ++k) {
      EXPECT_EQ(before->objects[k].id, after->objects[k].id);
      walk_model(plain_source, before->objects[k].id, plain_keep, 0);
      walk_model(patched_source, after->objects[k].id, patched_keep, 0);
    }
    ASSERT_EQ(before->buildings.size(), after->buildings.size());
    for (std::size_t k = 0; k < before->buildings.size(); ++k) {
      EXPECT_EQ(before->buildings[k].model_id, after->buildings[k].model_id);
      EXPECT_EQ(before->buildings[k].portals, after->buildings[k].portals);
      walk_model(plain_source, before->buildings[k].model_id, plain_keep, 0);
      walk_model(patched_source, after->buildings[k].model_id, patched_keep, 0);
    }
  }
  EXPECT_GT(patched_infos, infos / 10) << "landblock infos are patched too";
  EXPECT_GT(plain_keep.size(), 500u);
  auto sorted = [](const KeepSet& k) {
    auto e = k.entries();
    std::sort(e.begin(), e.end());
    return e;
  };
  EXPECT_EQ(sorted(patched_keep), sorted(plain_keep));

  // Damaged files keep their damage byte for byte.
  std::size_t damaged = 0;
  for (std::uint32_t i = 0; i < plain.params().textures; ++i) {
    const std::uint32_t id = kTextureBase + i;
    if (plain.texture(id).damage != Damage::Truncated) continue;
    ++damaged;
    plain.file_contents(DatKind::Portal, id, x);
    patched.file_contents(DatKind::Portal, id, y);
    EXPECT_EQ(x, y) << fmt::format("0x{:08X}", id);
  }
  EXPECT_GT(damaged, 0u);
}

}  // namespace
}  // namespace pak::worldgen
