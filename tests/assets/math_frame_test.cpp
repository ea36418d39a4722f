// Positions, rotations and bounding volumes: field order, exact bits, and cut records.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "asset_test_support.hpp"
#include "assets/graphics.hpp"
#include "assets/landblock.hpp"
#include "common/math.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

using test::contexts_of;
using test::u32s;

TEST(MathRecords, FloatsReadInTableOrder) {
  // These are the little-endian bytes of 1.0f, 2.0f and 3.0f, read as x, y and z in that order.
  const std::vector<std::uint8_t> vec = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00,
                                         0x00, 0x40, 0x00, 0x00, 0x40, 0x40};
  ByteCursor c(vec);
  auto v = Vector3::read(c);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Vector3{1.0f, 2.0f, 3.0f}));

  // The scalar part comes first.
  const auto quat = u32s({0x3F800000, 0, 0, 0});
  ByteCursor qc(quat);
  auto q = Quaternion::read(qc);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, (Quaternion{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(MathRecords, FloatBitsAreKept) {
  // A signalling NaN with payload bits, a quiet NaN with payload, and negative zero.
  const auto bytes = u32s({0x7F800123, 0xFFC00042, 0x80000000});
  ByteCursor c(bytes);
  auto v = Vector3::read(c);
  ASSERT_TRUE(v.has_value());
  // Reading keeps the NaN payloads and the sign of zero unchanged.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v->x), 0x7F800123u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v->y), 0xFFC00042u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v->z), 0x80000000u);
  ByteWriter w;
  // Writing the vector back must give the identical 12 bytes.
  write_vector3(w, *v);
  EXPECT_EQ(w.data(), bytes);
}

TEST(MathRecords, RecordsConsumeExactlyTheirLength) {
  ByteWriter w;
  write_frame(w, Frame{{1, 2, 3}, {4, 5, 6, 7}});
  write_sphere(w, Sphere{{8, 9, 10}, 11});
  w.put(std::uint32_t{0xDEADBEEF});
  const auto bytes = w.take();
  ByteCursor c(bytes);
  auto f = Frame::read(c);
  ASSERT_TRUE(f.has_value());
  // A frame is seven floats (28 bytes) and a sphere is four (16), so the sphere ends at 44. The
  // trailing marker proves no extra bytes were consumed.
  EXPECT_EQ(c.position(), 28u);
  EXPECT_EQ(*f, (Frame{{1, 2, 3}, {4, 5, 6, 7}}));
  auto s = Sphere::read(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(c.position(), 44u);
  EXPECT_EQ(*s, (Sphere{{8, 9, 10}, 11}));
  EXPECT_EQ(*c.read<std::uint32_t>(), 0xDEADBEEFu);
}

struct Truncation {
  std::size_t length;
  std::vector<std::string> contexts;
};

// Each cut of a frame names the innermost field and then the enclosing one; both frame records
// (graphics and landblock) report the same contexts.
TEST(MathRecords, TruncatedFrameNamesInnermostFieldFirst) {
  // Frame layout is origin 0..12, then orientation w, x, y and z at 12, 16, 20 and 24. Cut 21 ends
  // inside y and cut 27 inside z.
  const std::vector<Truncation> cases = {
      {0, {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
      {11, {"While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame"}},
      {12, {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {21, {"While parsing field 'y' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {27, {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame"}},
  };
  ByteWriter w;
  write_frame(w, Frame{});
  const auto full = w.take();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + tc.length);
    ByteCursor c(cut);
    auto r = rec::read<Frame>(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_eof());
    EXPECT_EQ(r.error().cause_text(), "failed to fill whole buffer");
    EXPECT_EQ(contexts_of(r.error()), tc.contexts);
    // Even after the inner field fails, the outer record puts the cursor back at its start.
    EXPECT_EQ(c.position(), 0u) << "a failed record leaves the cursor at its start";

    ByteCursor lc(cut);
    // The same cut must produce identical contexts from the landblock frame reader.
    auto lr = landblock::Frame::read(lc);
    ASSERT_FALSE(lr.has_value());
    EXPECT_EQ(contexts_of(lr.error()), tc.contexts);
  }
}

TEST(MathRecords, TruncatedSphereAndVectorContexts) {
  // Three bytes fail inside the center's `x`. Fifteen bytes fill the 12-byte center and fail
  // inside the radius at 12..16.
  const std::vector<std::uint8_t> three(3, 0);
  ByteCursor c(three);
  auto s = Sphere::read(c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(contexts_of(s.error()),
            (std::vector<std::string>{"While parsing field 'x' in Vector3",
                                      "While parsing field 'center' in Sphere"}));

  const std::vector<std::uint8_t> fifteen(15, 0);
  ByteCursor c2(fifteen);
  auto s2 = Sphere::read(c2);
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(contexts_of(s2.error()),
            (std::vector<std::string>{"While parsing field 'radius' in Sphere"}));
  // The context carries the declaring file of the field.
  EXPECT_EQ(s2.error().contexts()[0].file, "src/common/math.cpp");
}

}  // namespace
}  // namespace pak
