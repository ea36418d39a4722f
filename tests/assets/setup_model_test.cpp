// Setup models: round trips, the flags that gate lists, hooks, and the errors with positions.
#include <gtest/gtest.h>

#include "asset_test_support.hpp"
#include "assets/file_type/setup_model.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

using test::concat;
using test::contexts_of;
using test::u32s;

RecordResult<SetupModel> decode(const std::vector<std::uint8_t>& bytes) {
  ByteCursor c(bytes);
  return SetupModel::unpack(c);
}

// Everything after the part lists for a model with no table entries, lists or lights.
std::vector<std::uint8_t> empty_tail() {
  ByteWriter w;
  w.put(std::uint32_t{0}).put(std::uint32_t{0});  // location tables
  w.put(std::int32_t{0});                         // placements
  w.put(std::uint32_t{0}).put(std::uint32_t{0});  // cyl spheres, spheres
  w.zeros(16 + 16 + 16);                          // scalars, sphere_1, sphere_2
  w.put(std::uint32_t{0});                        // lights
  w.zeros(20);                                    // optional ids
  return w.take();
}

SetupModel full_model() {
  SetupModel m;
  m.id = 0x02000123;
  m.flags = 0x7;
  m.parts = {0x01000001, 0x01000002};
  m.part_indices = {5, 6};
  m.part_vectors = {{1, 2, 3}, {4, 5, 6}};
  m.location_table_1[7] = LocationType{9, Frame{{1, 1, 1}, {1, 0, 0, 0}}};
  m.location_table_2[8] = LocationType{10, Frame{}};
  AnimationFrame af;
  af.frames = {Frame{{1, 2, 3}, {1, 0, 0, 0}}, Frame{}};
  const std::vector<std::uint8_t> five = {0xAA, 0x01, 0x80, 0x02, 0x00};
  af.hooks = {make_animation_hook(1, 2, std::vector<std::uint8_t>{1, 2, 3, 4}),
              make_animation_hook(5, 0, five), make_animation_hook(17, 3, {})};
  m.placements[0x65] = PlacementType{af};
  m.cyl_spheres = {CylSphere{{1, 2, 3}, 4, 5}};
  m.spheres = {Sphere{{6, 7, 8}, 9}, Sphere{}};
  m.scalar_1 = 1;
  m.scalar_2 = 2;
  m.scalar_3 = 3;
  m.scalar_4 = 0xFFFFFFFF;
  m.sphere_1 = Sphere{{1, 1, 1}, 2};
  m.sphere_2 = Sphere{{3, 3, 3}, 4};
  m.lights[4] = LightInfo{Frame{}, 0xFF00FF00, 1, 2, 3};
  m.optional_id_2 = 0x03000005;
  m.optional_id_5 = 0x04000001;
  return m;
}

TEST(SetupModel, FullModelRoundTripsAndStopsAtItsEnd) {
  const auto m = full_model();
  auto bytes = encode_setup_model(m);
  const auto length = bytes.size();
  bytes.insert(bytes.end(), {1, 2, 3});  // trailing bytes are ignored
  ByteCursor c(bytes);
  auto r = SetupModel::unpack(c);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(*r, m);
  EXPECT_EQ(c.position(), length);
  EXPECT_FALSE(r->optional_id_1.has_value());
  EXPECT_EQ(r->optional_id_2, 0x03000005u);
}

TEST(SetupModel, FlagBitsGateThePartLists) {
  struct Case {
    std::uint32_t flags;
    std::vector<std::uint8_t> between_parts_and_tables;
    std::size_t indices;
    std::size_t vectors;
  };
  const std::vector<Case> cases = {
      {0x0, {}, 0, 0},
      {0x4, {}, 0, 0},  // other bits are stored, not interpreted
      {0x1, u32s({11, 12}), 2, 0},
      {0x3, concat({u32s({11, 12}), std::vector<std::uint8_t>(24, 0)}), 2, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.flags);
    const auto bytes = concat({u32s({0x02000001, tc.flags, 2, 0x01000001, 0x01000002}),
                               tc.between_parts_and_tables, empty_tail()});
    auto r = decode(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->flags, tc.flags);
    EXPECT_EQ(r->parts, (std::vector<std::uint32_t>{0x01000001, 0x01000002}));
    EXPECT_EQ(r->part_indices.size(), tc.indices);
    EXPECT_EQ(r->part_vectors.size(), tc.vectors);
  }
}

TEST(SetupModel, RepeatedKeysKeepTheLastRecord) {
  ByteWriter w;
  w.bytes(u32s({0x02000001, 0, 0}));
  w.put(std::uint32_t{2});  // location_table_1: key 3 twice
  w.put(std::uint32_t{3});
  write_location_type(w, LocationType{1, Frame{}});
  w.put(std::uint32_t{3});
  write_location_type(w, LocationType{2, Frame{}});
  w.put(std::uint32_t{0}).put(std::int32_t{0}).put(std::uint32_t{0}).put(std::uint32_t{0});
  w.zeros(48);
  w.put(std::uint32_t{2});  // lights: key 9 twice
  w.put(std::uint32_t{9});
  write_light_info(w, LightInfo{Frame{}, 1, 0, 0, 0});
  w.put(std::uint32_t{9});
  write_light_info(w, LightInfo{Frame{}, 2, 0, 0, 0});
  w.zeros(20);
  auto r = decode(w.take());
  ASSERT_TRUE(r.has_value()) << r.error().report();
  ASSERT_EQ(r->location_table_1.size(), 1u);
  EXPECT_EQ(r->location_table_1.at(3).part_id, 2u);
  ASSERT_EQ(r->lights.size(), 1u);
  EXPECT_EQ(r->lights.at(9).color, 2u);
}

TEST(SetupModel, NegativePlacementCountIsReportedWithPosition) {
  const auto bytes = concat({u32s({0x02000001, 0, 0, 0, 0, 0xFFFFFFFF}), empty_tail()});
  ByteCursor c(bytes);
  auto r = SetupModel::unpack(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "SetupModel 0x02000001 declared negative placement count -1 at 0x18");
  EXPECT_EQ(c.position(), 0u);
}

// Each hook type's total length in the file, payload and padding included.
TEST(SetupModel, HookLengthsByType) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> after_header;  // payload bytes available, the rest is a sentinel
    std::size_t hook_length;
  };
  std::vector<Case> cases;
  for (std::uint32_t t : {0u, 4u, 17u}) cases.push_back({t, {}, 8});
  for (std::uint32_t t : {1u, 2u, 6u, 14u, 15u, 16u, 18u, 25u}) cases.push_back({t, {}, 12});
  for (std::uint32_t t : {12u, 19u, 23u}) cases.push_back({t, {}, 16});
  for (std::uint32_t t : {8u, 10u, 20u, 22u, 24u}) cases.push_back({t, {}, 20});
  for (std::uint32_t t : {7u, 9u, 11u, 21u}) cases.push_back({t, {}, 24});
  cases.push_back({3, {}, 36});
  cases.push_back({13, {}, 48});
  cases.push_back({26, {}, 48});
  cases.push_back({5, {0x7F, 0x01, 0x00, 0xEE}, 12});                 // u16 0x0001
  cases.push_back({5, {0x7F, 0x01, 0x80, 0x34, 0x12, 1, 2, 3}, 16});  // u16 0x8001
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    auto after = tc.after_header;
    after.resize(64, 0xCC);
    const auto bytes = concat({u32s({1, tc.type, 0x77}), after});  // hook count 1, then the hook
    ByteCursor c(bytes);
    auto r = AnimationFrame::read(c, 0);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    ASSERT_EQ(r->hooks.size(), 1u);
    EXPECT_EQ(c.position(), 4 + tc.hook_length);
    EXPECT_EQ(r->hooks[0].hook_word, 0x77u);
    // The payload keeps the padding bytes exactly as stored.
    EXPECT_EQ(r->hooks[0].payload,
              std::vector<std::uint8_t>(after.begin(), after.begin() + (tc.hook_length - 8)));
  }
}

TEST(SetupModel, UnsupportedHookTypeStopsAfterHeader) {
  // P = 2: the frames take 56 bytes, the hook count 4, so the third hook starts at 0x3C + 20.
  ByteWriter w;
  w.zeros(56);
  w.put(std::uint32_t{3});
  w.bytes(u32s({0, 0}));        // type 0 at 0x3C
  w.bytes(u32s({1, 0, 0xAB}));  // type 1 at 0x44
  w.bytes(u32s({27, 0}));       // type 27 at 0x50
  const auto bytes = w.take();
  ByteCursor c(bytes);
  auto r = AnimationFrame::read(c, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(), "Unsupported AnimationHook type: 0x0000001B at 0x58");
  EXPECT_EQ(c.position(), 0u);
}

TEST(SetupModel, PartCountZeroFramesStartWithHookCount) {
  const auto tail = empty_tail();  // from the cyl sphere count on
  const auto bytes = concat({u32s({0x02000001, 0, 0, 0, 0, 2, 10, 0, 11, 1, 4, 9}),
                             std::vector<std::uint8_t>(tail.begin() + 12, tail.end())});
  auto r = decode(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  ASSERT_EQ(r->placements.size(), 2u);
  EXPECT_TRUE(r->placements.at(10).animation_frame.frames.empty());
  ASSERT_EQ(r->placements.at(11).animation_frame.hooks.size(), 1u);
  EXPECT_EQ(r->placements.at(11).animation_frame.hooks[0].hook_type, 4u);
}

TEST(SetupModel, TruncationContexts) {
  const auto bytes = encode_setup_model(full_model());
  // Cut inside the last optional id: a bare end-of-data error with no context.
  auto cut_id = decode({bytes.begin(), bytes.end() - 2});
  ASSERT_FALSE(cut_id.has_value());
  EXPECT_TRUE(cut_id.error().contexts().empty());
  EXPECT_EQ(cut_id.error().report(), "failed to fill whole buffer");

  // Cut inside a part vector: only the vector's own context.
  const auto header = u32s({0x02000001, 0x2, 1, 0x01000001});
  auto cut_vec = decode(concat({header, std::vector<std::uint8_t>(5, 0)}));
  ASSERT_FALSE(cut_vec.has_value());
  EXPECT_EQ(contexts_of(cut_vec.error()),
            (std::vector<std::string>{"While parsing field 'y' in Vector3"}));

  // Cut inside a location frame's quaternion.
  ByteWriter w;
  w.bytes(u32s({0x02000001, 0, 0, 1, 7, 3}));
  w.zeros(14);
  auto cut_loc = decode(w.take());
  ASSERT_FALSE(cut_loc.has_value());
  EXPECT_EQ(contexts_of(cut_loc.error()),
            (std::vector<std::string>{"While parsing field 'w' in Quaternion",
                                      "While parsing field 'orientation' in Frame",
                                      "While parsing field 'frame' in LocationType"}));
}

// Declared counts far beyond the data end in the end-of-data error without allocating for them.
TEST(SetupModel, HugeCountsEndAtTheData) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      concat({u32s({0x02000001, 0x3, 0xFFFFFFFF}), std::vector<std::uint8_t>(28, 0)}),
      u32s({0x02000001, 0, 0, 0xFFFFFFFF, 1, 2, 3, 4, 5, 6}),
      u32s({0x02000001, 0, 0, 0, 0, 0x7FFFFFFF, 1, 2, 3, 4}),
      concat({u32s({0x02000001, 0, 0xFFFFFF, 0, 0, 1, 1}), std::vector<std::uint8_t>(12, 0)}),
      u32s({0x02000001, 0, 0, 0, 0, 1, 1, 0xFFFFFFFF, 0, 0}),
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = decode(inputs[i]);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_eof());
  }
}

}  // namespace
}  // namespace pak
