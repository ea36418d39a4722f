// Landblock infos: round trips, optional parts, padding, and cut or huge records.
#include <gtest/gtest.h>

#include "asset_test_support.hpp"
#include "assets/landblock.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

using test::contexts_of;
using test::u32s;
using Ctx = std::vector<std::string>;

// A success or a non-record error returns a placeholder, so the comparison fails with readable
// output rather than dereferencing a null pointer.
Ctx contexts(const DatResult<LandblockInfo>& r) {
  if (r.has_value() || r.error().record() == nullptr) return {"<no record error>"};
  return contexts_of(*r.error().record());
}

// `pack_mask` 0x3 has bit 0 set, and that bit announces the restriction table, so the sample fills
// in the optional part.
LandblockInfo sample() {
  LandblockInfo info;
  info.id = 0xA9B4FFFE;
  info.num_cells = 3;
  info.objects = {{0x02000001, {{1, 2, 3}, {1, 0, 0, 0}}}, {0x01000002, {}}};
  landblock::BuildInfo b;
  b.model_id = 0x02000010;
  b.num_leaves = 4;
  b.portals = {{1, 0x0100, 2, {7}}, {3, 0x0101, 4, {8, 9}}};
  info.buildings = {b};
  info.pack_mask = 0x3;
  info.restriction_tables.emplace().tables = {{0xA9B40001, 5}, {0xA9B40002, 6}};
  return info;
}

TEST(LandblockInfo, RoundTripWithPortalsAndRestrictions) {
  const auto info = sample();
  auto bytes = encode_landblock_info(info);
  // Two extra bytes after a full record must not change the result.
  bytes.insert(bytes.end(), {0xAB, 0xCD});  // trailing bytes are ignored
  auto r = LandblockInfo::unpack(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, info);
}

TEST(LandblockInfo, MinimalAndOptionalParts) {
  // The four words are id, `num_cells`, an object count of 0, and a last word that holds the
  // 16-bit building count and 16-bit `pack_mask`, both 0.
  auto empty = LandblockInfo::unpack(u32s({1, 2, 0, 0}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_FALSE(empty->restriction_tables.has_value());

  // Bits other than bit 0 do not announce a restriction table.
  auto other_bits = LandblockInfo::unpack(u32s({1, 2, 0, 0xFFFE0000}));
  ASSERT_TRUE(other_bits.has_value());
  EXPECT_EQ(other_bits->pack_mask, 0xFFFE);
  EXPECT_FALSE(other_bits->restriction_tables.has_value());

  // A repeated restriction key keeps the later value.
  ByteWriter w;
  // This gives 0 buildings and `pack_mask` 1, then a table of 2 entries with `_bucket_size` 99,
  // then the pairs (7,1) and (7,2).
  w.bytes(u32s({1, 2, 0})).put(std::uint16_t{0}).put(std::uint16_t{1});
  w.put(std::uint16_t{2}).put(std::uint16_t{99}).bytes(u32s({7, 1, 7, 2}));
  auto repeated = LandblockInfo::unpack(w.data());
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->restriction_tables->tables,
            (std::unordered_map<std::uint32_t, std::uint32_t>{{7, 2}}));
}

TEST(LandblockInfo, OddStabPaddingIsSkippedNotRead) {
  LandblockInfo info;
  landblock::BuildInfo b;
  b.portals = {{1, 2, 3, {4}}};
  info.buildings = {b};
  // A portal with one 16-bit stab leaves two padding bytes, and these end the encoding.
  auto bytes = encode_landblock_info(info);
  // The portal's padding is the last thing in the file. (erase, not resize: g++ 12 with the
  // sanitizers reports a false -Wstringop-overflow for the resize.)
  bytes.erase(bytes.end() - 2, bytes.end());
  auto r = LandblockInfo::unpack(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->buildings.at(0).portals.at(0).stab_list, (std::vector<std::uint16_t>{4}));
}

TEST(LandblockInfo, TruncationNamesEveryEnclosingField) {
  const auto full = encode_landblock_info(sample());
  // Offsets: objects at 12 (32 bytes each), num_buildings at 76, buildings at 80
  // (model_id, frame at 84, num_leaves 112, num_portals 116, portals from 120).
  const std::vector<std::pair<std::size_t, Ctx>> cases = {
      {3, {"While parsing field 'id' in LandblockInfo"}},
      {12 + 4 + 14,
       {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {77, {"While parsing field 'num_buildings' in LandblockInfo"}},
      {79, {"While parsing field 'pack_mask' in LandblockInfo"}},
      {86,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {118,
       {"While parsing field 'num_portals' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {128,
       {"While parsing field 'stab_list' in PortalInternal",
        "While parsing field 'portals' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {full.size() - 17,
       {"While parsing field '_bucket_size' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
      {full.size() - 1,
       {"While parsing field 'tables' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
  };
  for (const auto& [length, expected] : cases) {
    SCOPED_TRACE(length);
    // Each case parses a prefix of the same encoding, so only the cut position differs.
    auto r = LandblockInfo::unpack(std::span(full).first(length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DatError::Kind::BinRead);
    EXPECT_EQ(contexts(r), expected);
    EXPECT_NE(r.error().to_string().find("failed to fill whole buffer"), std::string::npos);
  }
}

TEST(LandblockInfo, HugeCountsEndAtTheData) {
  // The first input claims 0xFFFFFFFF objects with only 8 bytes behind them. The second builds one
  // building (model 5, zero frame, 0 leaves) that claims 0xFFFFFFFF portals.
  ByteWriter portals;
  portals.bytes(u32s({1, 2, 0})).put(std::uint16_t{1}).put(std::uint16_t{0});
  portals.put(std::uint32_t{5}).zeros(28).bytes(u32s({0, 0xFFFFFFFF}));
  for (const auto& bytes : {u32s({1, 2, 0xFFFFFFFF, 0, 0}), portals.take()}) {
    auto r = LandblockInfo::unpack(bytes);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().record(), nullptr);
    // Both must fail as end of data rather than by allocating for the claimed count.
    EXPECT_TRUE(r.error().record()->is_eof());
  }
}

}  // namespace
}  // namespace pak
