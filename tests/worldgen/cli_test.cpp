// pak-worldgen as a program: exit statuses, the error line, the summary and the reuse stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pak::test {
namespace {

std::string worldgen() {
  return built_program("tools/worldgen/pak-worldgen");
}

TEST(WorldgenCli, BadArgumentsExitWithStatus2) {
  TempDir dir;
  const std::string out = dir.path().string();
  const std::vector<std::vector<std::string>> cases = {
      {},  // --output missing
      {"--output", out, "--preset", "huge"},
      {"--output", out, "--seed", "-1"},
      {"--output", out, "--seed", "0x10"},
      {"--output", out, "--seed", "18446744073709551616"},
      {"--output", out, "--seed", ""},
      {"--output", out, "--frobnicate"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {worldgen()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is written on a usage error";
}

TEST(WorldgenCli, UnwritableTargetGivesOneErrorLineAndStatus1) {
  TempDir dir;
  write_file(dir / "file", "x");
  for (const std::string& target : {(dir / "file").string(), (dir / "file" / "sub").string()}) {
    const ProcessResult r = run_process({worldgen(), "--output", target});
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_TRUE(r.err.starts_with("Error: create output dir \"" + target + "\": ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(WorldgenCli, WritesTheDemoWorldAndReusesItWhileTheStampMatches) {
  TempDir dir;
  const std::string out = (dir / "world").string();
  ProcessResult r =
      run_process({worldgen(), "--preset", "demo", "--seed", "4", "--output", out, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("demo world (seed 4): "), std::string::npos) << r.out;
  for (const char* name : {"client_portal.dat", "client_cell_1.dat", "client_local_English.dat"})
    EXPECT_GT(std::filesystem::file_size(dir / "world" / name), 100'000u) << name;
  EXPECT_FALSE(std::filesystem::exists(dir / "world" / "world.qfa"));

  r = run_process({worldgen(), "--seed", "4", "--output", out, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("nothing written"), std::string::npos) << r.out;

  // Another seed, or a data file that no longer has its recorded size, is written again.
  const auto cell = dir / "world" / "client_cell_1.dat";
  const auto size = std::filesystem::file_size(cell);
  std::filesystem::resize_file(cell, size - 1);
  r = run_process({worldgen(), "--seed", "4", "--output", out, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("nothing written"), std::string::npos) << r.out;
  EXPECT_EQ(std::filesystem::file_size(cell), size);
  r = run_process({worldgen(), "--seed", "5", "--output", out, "--reuse"});
  EXPECT_EQ(r.out.find("nothing written"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pak::test
