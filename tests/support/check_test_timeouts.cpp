// Fails when a CTest test of a build folder has no TIMEOUT, so that a test added by hand cannot
// miss one: with a timeout a hang fails its own test instead of blocking the suite.
// Usage: check_test_timeouts <ctest> <build folder>
// The listing is read once and parsed once: the check costs what `ctest --show-only` costs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "support/process.hpp"
#include "support/test_listing.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: check_test_timeouts <ctest> <build folder>\n", stderr);
    return 2;
  }
  const auto listed = pak::test::run_process({argv[1], "--show-only=json-v1"}, {}, argv[2]);
  if (listed.status != 0) {
    fmt::print(stderr, "ctest --show-only failed (status {}): {}\n", listed.status, listed.err);
    return 2;
  }
  const auto check = pak::test::check_timeouts(listed.out);
  if (!check) {
    fmt::print(stderr, "{}\n", check.error());
    return 2;
  }
  // This check is itself a listed test: fewer than two means ctest listed something else.
  if (check->tests < 2) {
    fmt::print(stderr, "ctest listed {} tests: not the listing of this suite\n", check->tests);
    return 2;
  }
  if (!check->without_timeout.empty()) {
    fmt::print(stderr, "tests without a TIMEOUT:\n  {}\n",
               fmt::join(check->without_timeout, "\n  "));
    return 1;
  }
  fmt::print("all {} tests have a TIMEOUT\n", check->tests);
  return 0;
}
