// The logger's level filter: unknown level names are named once in a warning, known ones apply.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "common/log.hpp"
#include "support/log_env.hpp"

namespace pak {
namespace {

using ScopedFilter = test::ScopedLogEnv;

// Each case installs the logger under one filter value and logs one info record for target "t".
// Level names are matched without regard to case or surrounding spaces, and a per-target setting
// wins over the global one: "warning,t=Info" shows the record although the global level is warn.
TEST(LogInstall, WarnsOnceAboutUnknownLevelsAndAppliesTheKnownOnes) {
  const std::string known = "(known: trace, debug, info, warn, error, critical, off)";
  struct Case {
    const char* value;
    std::string warning;  // the message after the record's prefix, "" for none
    bool info_shown;      // whether an info record of target "t" then appears
  };
  // All unknown names from one value are gathered into a single warning, quoted in order and
  // including an empty level as in "x="; a trailing empty part as in "warn," raises none.
  const Case cases[] = {
      {nullptr, "", false},
      {"info", "", true},
      {" WARN ", "", false},
      {"warning,t=Info", "", true},
      {"off", "", false},
      {"verbose", "PAK_SLICER_LOG: unknown level \"verbose\" ignored " + known, false},
      {"t=info,loud", "PAK_SLICER_LOG: unknown level \"loud\" ignored " + known, true},
      {"t=lots, x=", "PAK_SLICER_LOG: unknown levels \"lots\", \"\" ignored " + known, false},
      {"warn,", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedFilter filter(c.value);
    ::testing::internal::CaptureStderr();
    log::install();
    log::get("t")->info("hello");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto lines = std::count(err.begin(), err.end(), '\n');
    // One line per warning plus one per shown record: "t=info,loud" expects 2, the unset case 0.
    EXPECT_EQ(lines, (c.warning.empty() ? 0 : 1) + (c.info_shown ? 1 : 0)) << err;
    if (!c.warning.empty()) {
      // Only the first line is matched, so the warning must be written by install before the
      // record appears.
      const auto first = err.substr(0, err.find('\n'));
      EXPECT_TRUE(first.ends_with(" warning pak_slicer] " + c.warning)) << first;
    }
    EXPECT_EQ(err.find("hello") != std::string::npos, c.info_shown) << err;
  }
}

// A value over 512 bytes is dropped whole, even its valid "info" part, so the default filter hides
// the record and the warning is the only line.
TEST(LogInstall, AnOverlongFilterIsIgnoredWithAWarning) {
  const std::string value = "info," + std::string(600, 'x');
  ScopedFilter filter(value.c_str());
  ::testing::internal::CaptureStderr();
  log::install();
  log::get("t")->info("hello");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      err.ends_with(" warning pak_slicer] PAK_SLICER_LOG is longer than 512 bytes and is "
                    "ignored\n"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace pak
