// Pieces of the bake: clock text and the bundle.
#include <gtest/gtest.h>

#include "tool/bundle.hpp"
#include "tool/clock.hpp"

namespace pak {
namespace {

TEST(Iso8601, CalendarTable) {
  // Covers the epoch, the leap day of 2000 and the day after it, the last second of 2099, a plain
  // mid-range time, and a five-digit year, which must be printed in full.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},  {4102444799, "2099-12-31T23:59:59Z"},
      {1234567890, "2009-02-13T23:31:30Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(iso_8601_from_seconds(secs), text);
  // The current time cannot be fixed, so only its length is checked: YYYY-MM-DDTHH:MM:SSZ is
  // 4+1+2+1+2+1+2+1+2+1+2+1 = 20 characters.
  EXPECT_EQ(iso_8601_now().size(), 20u);
}

// eor/portal:2 is added twice, first with {1} and then {5}. Only the second survives, in the
// order, in find and in the byte total.
TEST(BundleMap, OrdersByLabelBytesThenIdAndLastAddWins) {
  BundleMap::Builder b;
  auto ns = [](const char* l) { return *ResourceNamespace::make(l); };
  b.add(ns("eor/portal"), 2, {1});
  b.add(ns("eor/cell"), 0xFFFFFFFF, {2});
  b.add(ns("eor"), 7, {3});
  b.add(ns("eor/cell"), 1, {4});
  b.add(ns("eor/portal"), 2, {5});
  BundleMap m = std::move(b).finish();
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (const auto& item : m.items()) keys.emplace_back(m.label(item.ns).as_str(), item.file_id);
  // "eor" sorts first because it is a prefix of the others. 0xFFFFFFFF comes after 1 because ids
  // compare as unsigned numbers.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::uint32_t>>{
                      {"eor", 7}, {"eor/cell", 1}, {"eor/cell", 0xFFFFFFFF}, {"eor/portal", 2}}));
  const auto found = m.find("eor/portal", 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Bytes(found->begin(), found->end()), Bytes{5});
  // Four kept entries of one byte each. The replaced {1} of eor/portal:2 is not counted.
  EXPECT_EQ(m.total_bytes(), 4u);

  BundleSource src(m);
  auto got = src.get_file_by_key({"eor/cell", 1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes{4});
  // Labels are matched byte for byte, so "EOR/cell" misses. The error prints the id as 0x with
  // eight upper-case hex digits.
  auto missing = src.get_file_by_key({"EOR/cell", 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Other error: BundleSource: missing EOR/cell:0x00000001");
  EXPECT_EQ(src.get_file_by_key({"eor/portal", 0x0200001A}).error().to_string(),
            "Other error: BundleSource: missing eor/portal:0x0200001A");
}

}  // namespace
}  // namespace pak
