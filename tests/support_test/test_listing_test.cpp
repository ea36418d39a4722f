// The suite's timeout check reads CTest's listing: which tests it names, and which listings it
// refuses.
#include "support/test_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pak::test {
namespace {

// One listing and what check_timeouts must report for it: how many tests it holds and, in listing
// order, the names of those without a TIMEOUT above zero.
struct ListingCase {
  const char* what;
  const char* listing;
  std::size_t tests;
  // Compared as a whole vector, so order counts: the second case expects no_properties,
  // other_properties, zero, text, the order they appear in its listing.
  std::vector<std::string> without_timeout;
};

// Shaped like `ctest --show-only=json-v1`: other keys around, other properties beside TIMEOUT.
const ListingCase kListings[] = {
    {"every test has a timeout, written as an integer or a real",
     R"({"kind":"ctestInfo","version":{"major":1,"minor":0},"backtraceGraph":{},"tests":[
        {"name":"a","command":["x"],"properties":[{"name":"ENVIRONMENT","value":["A=1"]},
                                                  {"name":"TIMEOUT","value":300}]},
        {"name":"b","properties":[{"name":"TIMEOUT","value":1.5}]}]})",
     2,
     {}},
    {"a test without properties, one without TIMEOUT and one with a zero TIMEOUT are named",
     R"({"tests":[
        {"name":"no_properties","command":["x"]},
        {"name":"timed","properties":[{"name":"TIMEOUT","value":60}]},
        {"name":"other_properties","properties":[{"name":"WILL_FAIL","value":true}]},
        {"name":"zero","properties":[{"name":"TIMEOUT","value":0}]},
        {"name":"text","properties":[{"name":"TIMEOUT","value":"300"}]}]})",
     5,
     {"no_properties", "other_properties", "zero", "text"}},
    {"an empty listing has nothing to name", R"({"tests":[]})", 0, {}},
};

// Every listing here must be accepted. A TIMEOUT given as the string "300" is named like a missing
// one, so only a JSON number above zero counts.
TEST(CheckTimeouts, NamesTheTestsWithoutATimeout) {
  for (const auto& c : kListings) {
    SCOPED_TRACE(c.what);
    const auto check = check_timeouts(c.listing);
    // Stops this case before check is dereferenced below, and prints the error text to show why
    // the listing was refused.
    ASSERT_TRUE(check.has_value()) << check.error();
    EXPECT_EQ(check->tests, c.tests);
    EXPECT_EQ(check->without_timeout, c.without_timeout);
  }
}

// Each bad listing is paired with a fragment of the error it must give, not the whole message.
// Tests are counted from zero, so a nameless first test is "test 0".
TEST(CheckTimeouts, RefusesWhatIsNotAListing) {
  const std::pair<const char*, const char*> bad[] = {
      {"", "not JSON"},
      {R"({"tests":[{"name":"a")", "not JSON"},
      {R"({"kind":"ctestInfo"})", "no \"tests\" array"},
      {R"({"tests":{"name":"a"}})", "no \"tests\" array"},
      {R"({"tests":[{"properties":[]}]})", "test 0 of the listing has no name"},
  };
  for (const auto& [listing, message] : bad) {
    SCOPED_TRACE(listing);
    const auto check = check_timeouts(listing);
    // Guards the call to error() below, which is only valid when the expected holds no value.
    ASSERT_FALSE(check.has_value());
    EXPECT_NE(check.error().find(message), std::string::npos) << check.error();
  }
}

}  // namespace
}  // namespace pak::test
