// The progress line: drawn and cleared on a terminal, absent otherwise.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

TEST(ProgressLine, AppearsOnATerminalAndIsClearedBeforeTheCompletionLine) {
  test::TempDir dir;
  const auto world = dir / "world";
  auto gen = test::run_process({test::built_program("tools/worldgen/pak-worldgen"), "--preset",
                                "demo", "--output", world.string()});
  ASSERT_EQ(gen.status, 0) << gen.err;
  // fmt rather than a chain of +: g++ 12 at -O3 reports a false -Wrestrict for "..." + string.
  const std::string command =
      fmt::format("'{}' --eor-portal '{}' --eor-cell '{}' --output '{}'",
                  test::built_program("src/cli/pak-slicer"), (world / "client_portal.dat").string(),
                  (world / "client_cell_1.dat").string(), (dir / "out").string());

  // Under a pseudo-terminal both streams arrive together.
  auto tty = test::run_process({"script", "-qefc", command, "/dev/null"});
  if (tty.status == 127) GTEST_SKIP() << "no script command";
  ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
  const auto drawn = tty.out.find("shards: ");
  const auto done = tty.out.find("pak-slicer: done");
  ASSERT_NE(drawn, std::string::npos) << tty.out;
  ASSERT_NE(done, std::string::npos);
  // Every phase shows, however short: the catalogs of the sample world take about a millisecond.
  // Shards give bytes per second; links and catalogs, whose bytes mean nothing, files per second.
  const std::pair<const char*, const char*> phases[] = {
      {"loading eor/portal", R"(loading eor/portal: \d+ of \d+ files, \d+\.\d MB/s)"},
      {"shards", R"(shards: \d+ of \d+ files, \d+\.\d MB/s)"},
      {"links", R"(links: \d+ of \d+ files, \d+ files/s)"},
      {"catalogs", R"(catalogs: \d+ of \d+ files, \d+ files/s)"},
  };
  for (const auto& [phase, form] : phases) {
    SCOPED_TRACE(phase);
    const std::regex line(std::string("\r\x1b\\[2K") + form + "(?=\r)");
    EXPECT_TRUE(std::regex_search(tty.out, line)) << tty.out;
  }
  EXPECT_FALSE(std::regex_search(tty.out, std::regex("(links|catalogs): [^\r]*MB/s")));
  const auto last_clear = tty.out.rfind("\r\x1b[2K", done);
  ASSERT_NE(last_clear, std::string::npos);
  EXPECT_LT(drawn, last_clear);
  // Nothing but the clear sequence stands between the last progress text and the status line.
  EXPECT_EQ(tty.out.substr(last_clear + 5, done - last_clear - 5).find_first_not_of("\r\n"),
            std::string::npos);

  // --quiet: on the same terminal, no progress line and no status line.
  auto quiet = test::run_process({"script", "-qefc", command + " --quiet", "/dev/null"});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "");

  // Without a terminal the streams hold exactly the status lines.
  auto piped = test::run_slicer({"--eor-portal", (world / "client_portal.dat").string(), "--output",
                                 (dir / "out2").string()});
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace pak
