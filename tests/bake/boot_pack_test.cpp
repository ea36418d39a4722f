// Boot-pack selection: the neighbourhood square, the fixed files and the walk from landblocks.
#include <gtest/gtest.h>

#include "assets/landblock.hpp"
#include "bake/boot_pack.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

TEST(SpawnNeighborhoodCells, ClipsAtEdgesInXMajorOrder) {
  using V = std::vector<std::uint32_t>;
  const std::pair<std::uint32_t, V> cases[] = {
      {0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x1A9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x0000, {0x0000, 0x0001, 0x0100, 0x0101}},
      {0xFFFF, {0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}},
      {0x00B4, {0x00B3, 0x00B4, 0x00B5, 0x01B3, 0x01B4, 0x01B5}},
      {0x12FF, {0x11FE, 0x11FF, 0x12FE, 0x12FF, 0x13FE, 0x13FF}},
  };
  for (const auto& [lb, expected] : cases) EXPECT_EQ(spawn_neighborhood_cells(lb), expected) << lb;
}

ResourceNamespace ns(const char* l) {
  return *ResourceNamespace::make(l);
}

Bytes setup(std::uint32_t id, std::vector<std::uint32_t> parts) {
  SetupModel m;
  m.id = id;
  m.parts = std::move(parts);
  return encode_setup_model(m);
}

Bytes landblock(std::vector<std::uint32_t> objects, std::vector<std::uint32_t> buildings) {
  LandblockInfo info;
  for (auto id : objects) info.objects.push_back(landblock::Stab{id, {}});
  for (auto id : buildings) {
    landblock::BuildInfo b;
    b.model_id = id;
    info.buildings.push_back(b);
  }
  return encode_landblock_info(info);
}

TEST(ComputeBootKeepSet, SelectsFixedFilesCellPairsAndWalksObjectsThenBuildings) {
  BundleMap::Builder b;
  // Building 0x02000010 reaches the chain 0x02000011 -> 0x02000012 ... at depth 0; the same
  // chain met first through an object at depth 0 as well. Object 0x02000001 is a setup whose
  // part is shared with the building's chain.
  ASSERT_TRUE(b.add(ns("eor/cell"), 0xA9B4FFFE, landblock({0x02000001}, {0x02000010})).has_value());
  ASSERT_TRUE(b.add(ns("eor/cell"), 0xA8B3FFFE, Bytes{1, 2})
                  .has_value());  // undecodable: only its cell pair counts
  ASSERT_TRUE(b.add(ns("eor/cell"), 0x12340001, Bytes{9}).has_value());
  ASSERT_TRUE(b.add(ns("eor/portal"), 0x02000001, setup(0x02000001, {0x01000005})).has_value());
  ASSERT_TRUE(b.add(ns("eor/portal"), 0x02000010, setup(0x02000010, {0x02000011})).has_value());
  ASSERT_TRUE(b.add(ns("eor/portal"), 0x02000011, setup(0x02000011, {0x01000005})).has_value());
  ASSERT_TRUE(
      b.add(ns("eor/portal"), 0x01000005, encode_gfx_obj_surfaces(std::vector<std::uint32_t>{}))
          .has_value());
  const BundleMap bundle = std::move(b).finish();

  const KeepSet keep = compute_boot_keep_set(bundle, 0xA9B4).value();
  for (std::uint32_t id :
       {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u, 0x4D4F544Bu})
    EXPECT_TRUE(keep.contains("eor/portal", id)) << std::hex << id;
  for (std::uint32_t lb : spawn_neighborhood_cells(0xA9B4)) {
    EXPECT_TRUE(keep.contains("eor/cell", lb << 16 | 0xFFFF));
    EXPECT_TRUE(keep.contains("eor/cell", lb << 16 | 0xFFFE));
  }
  for (std::uint32_t id : {0x02000001u, 0x02000010u, 0x02000011u, 0x01000005u})
    EXPECT_TRUE(keep.contains("eor/portal", id)) << std::hex << id;
  EXPECT_FALSE(keep.contains("eor/cell", 0x12340001));
  EXPECT_EQ(keep.size(), 6u + 18u + 4u);
}

TEST(ComputeBootKeepSet, WalksLandblockByLandblockObjectsBeforeBuildings) {
  // A chain of setups O -> A -> B -> C -> X -> Y from an object reaches X at the walk's deepest
  // level, so X's part Y is not taken; a building whose setup lists X directly reaches Y. Whoever
  // meets X first decides: X is never followed a second time.
  constexpr std::uint32_t kObject = 0x02000001, kA = 0x02000002, kB = 0x02000003, kC = 0x02000004,
                          kX = 0x02000005, kY = 0x02000006, kBuilding = 0x02000010;
  static_assert(kMaxWalkDepth == 4, "the chain puts X at the deepest level walked");
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, Bytes>> landblocks;  // in the order they are walked
    bool y_kept;
  };
  const Case cases[] = {
      {"one landblock: its object comes first",
       {{0xA9B4, landblock({kObject}, {kBuilding})}},
       false},
      {"the building's landblock comes first",
       {{0xA8B3, landblock({}, {kBuilding})}, {0xA9B4, landblock({kObject}, {})}},
       true},
      {"the object's landblock comes first",
       {{0xA8B3, landblock({kObject}, {})}, {0xA9B4, landblock({}, {kBuilding})}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleMap::Builder b;
    for (const auto& [lb, info] : c.landblocks)
      ASSERT_TRUE(b.add(ns("eor/cell"), lb << 16 | 0xFFFE, info).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kObject, setup(kObject, {kA})).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kA, setup(kA, {kB})).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kB, setup(kB, {kC})).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kC, setup(kC, {kX})).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kX, setup(kX, {kY})).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kY, setup(kY, {})).has_value());
    ASSERT_TRUE(b.add(ns("eor/portal"), kBuilding, setup(kBuilding, {kX})).has_value());
    const BundleMap bundle = std::move(b).finish();
    const KeepSet keep = compute_boot_keep_set(bundle, 0xA9B4).value();
    for (std::uint32_t id : {kObject, kA, kB, kC, kX, kBuilding})
      EXPECT_TRUE(keep.contains("eor/portal", id)) << std::hex << id;
    EXPECT_EQ(keep.contains("eor/portal", kY), c.y_kept);
  }
}

}  // namespace
}  // namespace pak
