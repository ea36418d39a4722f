// The clock text of manifests: calendar dates from seconds since 1970, in UTC.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "tool/clock.hpp"

namespace pak {
namespace {

TEST(Iso8601, CalendarTable) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},  {4102444799, "2099-12-31T23:59:59Z"},
      {1234567890, "2009-02-13T23:31:30Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(iso_8601_from_seconds(secs), text);
  EXPECT_EQ(iso_8601_now().size(), 20u);
}

}  // namespace
}  // namespace pak
