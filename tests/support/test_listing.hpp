// Reads CTest's JSON listing of a build's tests (`ctest --show-only=json-v1`) for the checks that
// hold every test of the suite to the same rules.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pak::test {

struct TimeoutCheck {
  std::size_t tests = 0;                     // how many tests the listing has
  std::vector<std::string> without_timeout;  // names of those without a TIMEOUT above zero
};

// Which listed tests have no TIMEOUT property above zero, in listing order; an error when the
// text is not such a listing (not JSON, no "tests" array, a test without a name).
std::expected<TimeoutCheck, std::string> check_timeouts(std::string_view listing);

}  // namespace pak::test
