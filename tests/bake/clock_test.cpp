// The clock text of manifests (calendar dates from seconds since 1970, in UTC) and the fixed clock
// of a reproducible bake (SOURCE_DATE_EPOCH).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "bake/clock.hpp"

namespace pak {
namespace {

// Year 2000 is a leap year, so 951782400 falls on Feb 29 and one day (86400 seconds) later on Mar
// 1; a year past 9999 prints with five digits.
TEST(Iso8601, CalendarTable) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},  {4102444799, "2099-12-31T23:59:59Z"},
      {1234567890, "2009-02-13T23:31:30Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(iso_8601_from_seconds(secs), text);
  // The current time cannot be checked exactly, so only the fixed 20-character
  // YYYY-MM-DDTHH:MM:SSZ length is checked.
  EXPECT_EQ(iso_8601_now().size(), 20u);
}

TEST(SourceDateEpoch, AcceptsDecimalSecondsUpToTheLastFourDigitYear) {
  EXPECT_EQ(parse_source_date_epoch("0").value(), 0u);
  EXPECT_EQ(parse_source_date_epoch("1700000000").value(), 1700000000u);
  // Leading zeros are accepted.
  EXPECT_EQ(parse_source_date_epoch("0001").value(), 1u);
  EXPECT_EQ(parse_source_date_epoch("253402300799").value(), 253402300799u);
  // 253402300799 is the largest accepted value: the last second of a four-digit year, one below
  // the refused case further down.
  EXPECT_EQ(iso_8601_from_seconds(253402300799), "9999-12-31T23:59:59Z");
  const std::pair<const char*, const char*> bad[] = {
      {"", "SOURCE_DATE_EPOCH=\"\" is not a count of seconds since 1970: empty"},
      {"-1", "only the digits 0-9 may appear"},
      {"+5", "only the digits 0-9 may appear"},
      {" 5", "only the digits 0-9 may appear"},
      {"5\n", "only the digits 0-9 may appear"},
      {"1.5", "only the digits 0-9 may appear"},
      {"0x10", "only the digits 0-9 may appear"},
      {"253402300800", "later than 253402300799 (9999-12-31T23:59:59Z)"},
      {"99999999999999999999999", "later than 253402300799"},
  };
  // Each refusal must start with the variable's name and contain its listed fragment, so only the
  // reason is pinned, not the full wording.
  for (const auto& [text, part] : bad) {
    auto r = parse_source_date_epoch(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("SOURCE_DATE_EPOCH=")) << r.error();
  }
}

}  // namespace
}  // namespace pak
