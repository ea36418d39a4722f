// UTF-8 validation positions, the quoted form and the lossy path display.
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace pak {
namespace {

// One input to check_utf8 and the text its error must show.
struct Utf8Case {
  std::string bytes;
  std::string expected;  // empty: valid
};

// An invalid sequence reports its maximal subpart: the leading bytes that could still begin a
// valid character. In F0 90 80 41 the first three fit before 'A', so 3; in E0 80 the second byte
// is out of range after E0, so 1. A sequence cut off by the end of input is called incomplete
// instead.
TEST(CheckUtf8, ReportsMaximalSubpartLengthsAndPositions) {
  const Utf8Case cases[] = {
      {"eor/portal", ""},
      {"\xE2\x80\x94 dash", ""},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"x\xE0\xA0", "incomplete utf-8 byte sequence from index 1"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto err = check_utf8(c.bytes);
    EXPECT_EQ(err ? err->to_string() : "", c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(Quote, EscapesExactlyTheNonPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")"},
      {"it's \xE2\x80\x94 fine", "\"it's \xE2\x80\x94 fine\""},  // non-ASCII stays
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u{2028}|\u{2029}")"},   // line/paragraph separators
      {"\xC2\x85", R"("\u{85}")"},                               // C1 control
      {"bad\xFF", R"("bad\xFF")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out);
}

// The plain form replaces the invalid byte with U+FFFD and keeps the newline raw, so its output is
// always valid UTF-8; the quoted form keeps the raw byte visible as \xFF.
TEST(PathDisplay, InvalidBytesAreReplacementCharsPlainAndHexEscapesQuoted) {
  const std::filesystem::path p("/data/caf\xFF/x\n.dat");
  EXPECT_EQ(display_path(p), "/data/caf\xEF\xBF\xBD/x\n.dat");
  EXPECT_EQ(quote_path(p), R"("/data/caf\xFF/x\n.dat")");
  EXPECT_FALSE(check_utf8(display_path(p)).has_value());
}

}  // namespace
}  // namespace pak
