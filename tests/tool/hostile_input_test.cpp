// Inputs whose files share one stored frame or chain, so that a small file makes a bundle far
// larger than the memory a run may use: each run ends with one error line naming the input and
// what the bundle needed, status 1. The limit is an address-space limit (`ulimit -v`) on the
// child process, at a small scale. The sanitizers reserve terabytes of address space, so these
// runs are skipped in a sanitizer build.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "bake_fixture.hpp"
#include "encode/stress_inputs.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint32_t kMiB = 1u << 20;

std::vector<std::string> under_limit(std::uint32_t kib) {
  return {"bash", "-c", fmt::format("ulimit -v {} && exec \"$@\"", kib), "limit"};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

TEST(HostileInput, AmplifiedBundlesEndWithOneErrorLineNamingTheInput) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
  test::TempDir dir;
  // 64 archive entries sharing one frame of 16 MiB; 300 compressed DAT entries sharing one chain
  // that decodes to 4 MiB; one archive entry of 512 MiB. Each bundle needs at least 1 GiB or half
  // a GiB, under a limit of 384 MiB.
  write_bytes(dir / "shared.qfa", shared_frame_archive(64, 16 * kMiB));
  ASSERT_TRUE(write_shared_chain_dat(dir / "client_portal.dat", 300, 4 * kMiB, true).has_value());
  write_bytes(dir / "large.qfa", shared_frame_archive(1, 512 * kMiB));
  struct Case {
    std::string flag;
    fs::path input;
    const char* failing_file;  // the file the bundle could not take
  };
  for (const Case& c : {Case{"--input", dir / "shared.qfa", "eor/portal/0x"},
                        Case{"--eor-portal", dir / "client_portal.dat", "eor/portal/0x"},
                        Case{"--input", dir / "large.qfa", "eor/portal/0x1)"}}) {
    SCOPED_TRACE(c.input.string());
    const auto r = test::run_slicer({c.flag, c.input.string(), "--output", (dir / "out").string()},
                                    under_limit(384 * 1024));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pak-slicer: starting (manifest v2)...\n");
    const std::string head = fmt::format(
        "Error: Validation(\"load \\\"{}\\\": out of memory: the bundle needed ", c.input.string());
    ASSERT_TRUE(r.err.starts_with(head)) << r.err;
    const std::regex rest(
        R"re((\d+) bytes \((\d+) bytes of (\d+) files, then (\d+) for eor/portal/0x[0-9a-f]+\): )re"
        R"re(Cannot allocate memory \(os error 12\)"\)\n)re");
    std::smatch m;
    const std::string tail = r.err.substr(head.size());
    ASSERT_TRUE(std::regex_match(tail, m, rest)) << r.err;
    EXPECT_NE(r.err.find(c.failing_file), std::string::npos) << r.err;
    // What the bundle needed is what it held plus what the failing file asked for.
    EXPECT_EQ(std::stoull(m[1].str()), std::stoull(m[2].str()) + std::stoull(m[4].str()));
    EXPECT_GT(std::stoull(m[1].str()), 384ull * 1024 * 1024 / 4);
  }
}

// A large entry is decompressed straight into the bundle's storage, so loading it costs its size
// once: a 320 MiB entry bakes under a 640 MiB limit, which two copies of it would not fit.
TEST(HostileInput, ALargeEntryIsHeldOnce) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
  test::TempDir dir;
  write_bytes(dir / "large.qfa", shared_frame_archive(1, 320 * kMiB));
  const auto r = test::run_slicer(
      {"--input", (dir / "large.qfa").string(), "--output", (dir / "out").string()},
      under_limit(640 * 1024));
  ASSERT_EQ(r.status, 0) << r.err;
  std::uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out" / "shards"))
    if (e.is_regular_file() && !e.is_symlink()) largest = std::max(largest, e.file_size());
  EXPECT_EQ(largest, 320u * kMiB);
}

}  // namespace
}  // namespace pak
