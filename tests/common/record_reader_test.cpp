// The record reader: field order, end-of-data contexts (innermost first, with the declaring
// line), nested records, restoring the position, and the report layout.
#include <gtest/gtest.h>

#include "common/byte_cursor.hpp"
#include "common/byte_writer.hpp"
#include "common/try.hpp"

namespace pak {
namespace {

// Inner and Outer are read field by field through rec::field, which tags each field with its name
// and record so that a failure names where it stopped.
struct Inner {
  std::uint16_t a = 0;
  std::uint32_t b = 0;
  static RecordResult<Inner> read(ByteCursor& c) {
    Inner v;
    PAK_CHECK(rec::field(c, v.a, "a", "Inner"));
    PAK_CHECK(rec::field(c, v.b, "b", "Inner"));  // kInnerBLine
    return v;
  }
};
// Four lines back is the PAK_CHECK for field b; adding or moving a line between them breaks the
// context line check.
constexpr std::uint32_t kInnerBLine = __LINE__ - 4;

struct Outer {
  std::array<std::uint8_t, 2> tag{};
  Inner inner;
  float f = 0;
  static RecordResult<Outer> read(ByteCursor& c) {
    Outer v;
    PAK_CHECK(rec::field(c, v.tag, "tag", "Outer"));
    PAK_CHECK(rec::field(c, v.inner, "inner", "Outer"));  // kOuterInnerLine
    PAK_CHECK(rec::field(c, v.f, "f", "Outer"));
    return v;
  }
};
// Five lines back is the PAK_CHECK that reads inner.
constexpr std::uint32_t kOuterInnerLine = __LINE__ - 5;

// Twelve bytes in field order: tag 2, a 2, b 4, f 4.
std::vector<std::uint8_t> outer_bytes() {
  ByteWriter w;
  // Negative zero has only the sign bit set, so reading it back shows whether the float bits pass
  // unchanged.
  w.bytes("QF").put<std::uint16_t>(0x1234).put<std::uint32_t>(0xDEADBEEF).put<float>(-0.0f);
  return w.take();
}

TEST(RecordReader, ReadsFieldsLittleEndianInOrder) {
  auto bytes = outer_bytes();
  ByteCursor c(bytes);
  auto r = rec::read<Outer>(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tag[0], 'Q');
  EXPECT_EQ(r->inner.a, 0x1234);
  EXPECT_EQ(r->inner.b, 0xDEADBEEFu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r->f), 0x80000000u);  // negative zero kept bit for bit
  EXPECT_EQ(c.position(), bytes.size());
}

TEST(RecordReader, TruncationNamesInnermostFieldFirstAndRestoresPosition) {
  auto bytes = outer_bytes();
  // tag and a use bytes 0 to 3; b needs 4 to 7 but only 4 and 5 exist, so the error starts at b
  // and gains Outer's context as it unwinds.
  bytes.resize(6);  // ends inside Inner::b
  ByteCursor c(bytes);
  auto r = rec::read<Outer>(c);
  ASSERT_FALSE(r.has_value());
  const auto& e = r.error();
  EXPECT_TRUE(e.is_eof());
  ASSERT_EQ(e.contexts().size(), 2u);
  EXPECT_EQ(e.contexts()[0].message, "While parsing field 'b' in Inner");
  EXPECT_EQ(e.contexts()[0].line, kInnerBLine);
  EXPECT_EQ(e.contexts()[1].message, "While parsing field 'inner' in Outer");
  EXPECT_EQ(e.contexts()[1].line, kOuterInnerLine);
  // Paths are relative to the project root: no build-machine prefix leaks into reports.
  EXPECT_EQ(e.contexts()[0].file, "tests/common/record_reader_test.cpp");
  // The cursor returns to 0 although four bytes were read before the failure.
  EXPECT_EQ(c.position(), 0u);
}

TEST(RecordReader, ReportListsCauseThenContextsWithLocationsThenRule) {
  // One byte cannot fill the two-byte tag, so the failure lies in Outer's first field.
  std::vector<std::uint8_t> bytes = {'Q'};
  ByteCursor c(bytes);
  auto r = rec::read<Outer>(c);
  ASSERT_FALSE(r.has_value());
  const std::string report = r.error().report();
  const auto banner = report.find("Backtrace");
  const auto cause = report.find("failed to fill whole buffer");
  const auto ctx = report.find("While parsing field 'tag' in Outer");
  const auto at = report.find("at tests/common/record_reader_test.cpp:");
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(cause, std::string::npos);
  ASSERT_NE(ctx, std::string::npos);
  ASSERT_NE(at, std::string::npos);
  // The report order is banner, cause, each context, then its file and line.
  EXPECT_LT(banner, cause);
  EXPECT_LT(cause, ctx);
  EXPECT_LT(ctx, at);
  EXPECT_NE(report.find("-----", at), std::string::npos);  // closing rule after the contexts
}

TEST(RecordReader, BareFailuresPrintOnlyTheCause) {
  std::vector<std::uint8_t> bytes = {1, 2};
  ByteCursor c(bytes);
  // A read outside rec::field carries no context, so the report holds just the cause and no banner
  // or rule.
  auto r = c.read<std::uint32_t>();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(), "failed to fill whole buffer");
  EXPECT_EQ(c.position(), 0u);
  // RecordError::at appends the given offset in hex after the message.
  EXPECT_EQ(RecordError::at("Unsupported AnimationHook type: 0x0000001B", 0x58).report(),
            "Unsupported AnimationHook type: 0x0000001B at 0x58");
}

}  // namespace
}  // namespace pak
