// pak-worldgen as a program: exit statuses, the error line, the summary and the reuse stamp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "dat/dat_database.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pak::test {
namespace {

// Every run_process call in these tests starts its argv with this path, so each case runs the same
// built program.
std::string worldgen() {
  return built_program("tools/worldgen/pak-worldgen");
}

TEST(WorldgenCli, BadArgumentsExitWithStatus2) {
  TempDir dir;
  const std::string out = dir.path().string();
  // Each case is a separate run that must be refused as a usage error: no --output, an unknown
  // preset, seeds that are negative, hexadecimal, one past the 64-bit maximum or empty, an unknown
  // flag, and patch shares above 100, with five decimals, or not plain decimals.
  const std::vector<std::vector<std::string>> cases = {
      {},  // --output missing
      {"--output", out, "--preset", "huge"},
      {"--output", out, "--seed", "-1"},
      {"--output", out, "--seed", "0x10"},
      {"--output", out, "--seed", "18446744073709551616"},
      {"--output", out, "--seed", ""},
      {"--output", out, "--frobnicate"},
      {"--output", out, "--patch", "101"},
      {"--output", out, "--patch", "100.0001"},
      {"--output", out, "--patch", "1.23456"},
      {"--output", out, "--patch", "-1"},
      {"--output", out, "--patch", ".5"},
      {"--output", out, "--patch", "1."},
      {"--output", out, "--patch", "0x1"},
      {"--output", out, "--patch", ""},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {worldgen()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    std::string shown;
    // The joined arguments go into each failure message so that a failing case can be told apart
    // from the others.
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
  }
  // Checked once after the loop, so no case, whatever its arguments, may have created anything in
  // the output directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is written on a usage error";
}

TEST(WorldgenCli, UnwritableTargetGivesOneErrorLineAndStatus1) {
  TempDir dir;
  write_file(dir / "file", "x");
  // Two targets, an existing regular file and a path beneath it; creating the output directory
  // fails for both.
  for (const std::string& target : {(dir / "file").string(), (dir / "file" / "sub").string()}) {
    const ProcessResult r = run_process({worldgen(), "--output", target});
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_TRUE(r.err.starts_with("Error: create output dir \"" + target + "\": ")) << r.err;
    // Exactly one newline means the error is a single line, with nothing printed after it.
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
  // Without --archive, no archive is written next to the data files.
  EXPECT_FALSE(std::filesystem::exists(dir / "world" / "world.qfa"));

  // This run leaves out --preset and is still reused, so it is taken as matching the stamp the
  // first run wrote.
  r = run_process({worldgen(), "--seed", "4", "--output", out, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("nothing written"), std::string::npos) << r.out;

  // Another seed, or a data file that no longer has its recorded size, is written again.
  const auto cell = dir / "world" / "client_cell_1.dat";
  const auto size = std::filesystem::file_size(cell);
  // Shrinking one data file by a byte breaks the size recorded in the stamp, so the next --reuse
  // run must write again and restore the original size.
  std::filesystem::resize_file(cell, size - 1);
  r = run_process({worldgen(), "--seed", "4", "--output", out, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("nothing written"), std::string::npos) << r.out;
  EXPECT_EQ(std::filesystem::file_size(cell), size);
  // Only the seed differs from the stamped run, and that alone must be enough to write again.
  r = run_process({worldgen(), "--seed", "5", "--output", out, "--reuse"});
  EXPECT_EQ(r.out.find("nothing written"), std::string::npos) << r.out;
}

// The ids of a data file whose contents differ between two written worlds with the same files.
std::vector<std::uint32_t> differing_files(const std::filesystem::path& a,
                                           const std::filesystem::path& b) {
  auto x = DatDatabase::open(a);
  auto y = DatDatabase::open(b);
  EXPECT_TRUE(x.has_value() && y.has_value()) << a << " " << b;
  // If either file fails to open, the failed expectation is recorded and an empty list comes back,
  // so the caller's count check fails as well.
  if (!x || !y) return {};
  EXPECT_EQ(x->directory().size(), y->directory().size()) << a;
  std::vector<std::uint32_t> differing;
  // Only ids in a's directory are visited; the size check above is what catches extra ids in b.
  for (const auto& [id, entry] : x->directory()) {
    auto bytes_x = x->get_file(id);
    auto bytes_y = y->get_file(id);
    EXPECT_TRUE(bytes_x.has_value() && bytes_y.has_value()) << a << fmt::format(" 0x{:08X}", id);
    // An id whose read fails in either file is not counted as differing.
    if (bytes_x && bytes_y && *bytes_x != *bytes_y) differing.push_back(id);
  }
  return differing;
}

TEST(WorldgenCli, PatchChangesTheShareOfFilesAndNothingElse) {
  TempDir dir;
  const std::string plain = (dir / "plain").string(), patched = (dir / "patched").string();
  ProcessResult r = run_process({worldgen(), "--seed", "4", "--output", plain});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_process({worldgen(), "--seed", "4", "--patch", "1", "--output", patched, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // The summary reports the total file count and the patched count, for example ": 4000 files, 40
  // of them patched (1%)"; both numbers are captured.
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex(R"(: (\d+) files, (\d+) of them patched \(1%\))")))
      << r.out;
  const std::size_t files = std::stoul(m[1]), announced = std::stoul(m[2]);

  std::size_t differing = 0;
  for (const char* name : {"client_portal.dat", "client_cell_1.dat", "client_local_English.dat"}) {
    const std::size_t n = differing_files(dir / "plain" / name, dir / "patched" / name).size();
    EXPECT_GT(n, 0u) << name;
    differing += n;
  }
  // The files that actually differ, summed over the three data files, must equal the announced
  // count exactly.
  EXPECT_EQ(differing, announced);
  // 1 % of each data file's files, each rounded to the nearest file.
  EXPECT_NEAR(static_cast<double>(differing), files / 100.0, 1.5);

  // The same command writes the same bytes; --reuse sees the patch in the stamp: it rewrites
  // the unpatched world into the patched one and then leaves it alone.
  r = run_process({worldgen(), "--seed", "4", "--patch", "1.0", "--output", plain, "--reuse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("nothing written"), std::string::npos) << r.out;
  for (const char* name : {"client_portal.dat", "client_cell_1.dat", "client_local_English.dat"})
    EXPECT_TRUE(read_file(dir / "plain" / name) == read_file(dir / "patched" / name)) << name;
  r = run_process({worldgen(), "--seed", "4", "--patch", "1", "--output", patched, "--reuse"});
  // The patched directory was written with --reuse, so its stamp matches this identical command
  // and nothing is written.
  EXPECT_NE(r.out.find("nothing written"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pak::test
