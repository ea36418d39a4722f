// Inputs whose files share one stored frame or chain, so that a small file makes a bundle far
// larger than the memory a run may use: each run ends with one error line naming the input and
// what the bundle needed, status 1. Output folders whose root files are far larger than a bake
// writes them: verify and prune report them within bounds of their own. The limit is an
// address-space limit (`ulimit -v`) on the child process, at a small scale. The sanitizers reserve
// terabytes of address space, so these runs are skipped in a sanitizer build.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "encode/qfa_image.hpp"
#include "encode/stress_inputs.hpp"
#include "manifest/digest.hpp"
#include "support/bake_fixture.hpp"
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

// An output folder whose root files are far larger than a bake writes: verify and prune read
// each with a bound of their own and report the file, under an address-space limit far below the
// files' sizes. The files are sparse and cost no disk.
struct HostileFolder : testing::Test {
  test::TempDir dir;
  fs::path out = dir / "out";

  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
    test::write_dats(test::tiny_world(), dir.path());
    bake();
  }
  void bake() {
    fs::remove_all(out);
    auto r = test::run_slicer({"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
                               (dir / "client_cell_1.dat").string(), "--output", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, out.string());
    return test::run_slicer(args, under_limit(512 * 1024));
  }
  // Makes boot.qfa the given bytes and manifest.json agree with them.
  void replace_boot_pack(const Bytes& bytes) {
    const std::string old = test::read_file(out / "boot.qfa");
    std::string m = test::read_file(out / "manifest.json");
    m.replace(m.find(sha256_hex(old)), 64, sha256_hex(bytes));
    const std::string old_size = fmt::format("\"size\": {}", old.size());
    ASSERT_NE(m.find(old_size), std::string::npos) << m;
    m.replace(m.find(old_size), old_size.size(), fmt::format("\"size\": {}", bytes.size()));
    test::write_file(out / "manifest.json", m);
    write_bytes(out / "boot.qfa", bytes);
  }
};

TEST_F(HostileFolder, OversizedRootFilesAreFindingsOrRefusals) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* file;
    std::uint64_t size;
    std::string finding;  // verify's line, up to its detail
  };
  const Case cases[] = {
      {"manifest.json", 6 * kGiB, "bad-manifest manifest.json larger than 1073741824 bytes\n"},
      {"manifest.json", 64 * kGiB, "bad-manifest manifest.json larger than 1073741824 bytes\n"},
      {"manifest/eor-cell.bin", 6 * kGiB,
       "bad-catalog manifest/eor-cell.bin 6442450944 bytes, more than the "},
      {"manifest/eor-cell.bin", 64 * kGiB,
       "bad-catalog manifest/eor-cell.bin 68719476736 bytes, more than the "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} bytes", c.file, c.size));
    bake();
    fs::resize_file(out / c.file, c.size);  // sparse: holes cost no disk
    auto v = run({"verify"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "");
    EXPECT_NE(v.out.find(c.finding), std::string::npos) << v.out;
    auto json = run({"verify", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_NE(json.out.find(fmt::format("\"path\":\"{}\"", c.file)), std::string::npos) << json.out;
    for (const char* dry : {"--dry-run", ""}) {
      std::vector<std::string> args = {"prune"};
      if (*dry) args.push_back(dry);
      auto p = run(args);
      EXPECT_EQ(p.status, 1) << dry;
      EXPECT_EQ(p.out, "");
      EXPECT_TRUE(p.err.starts_with("Error: Validation(\"cannot prune ")) << p.err;
      EXPECT_EQ(std::ranges::count(p.err, '\n'), 1) << p.err;
    }
  }
}

// A zstd frame of `size` zero bytes built from RLE blocks (4 bytes per 128 KiB), declaring its
// size: what a compressor makes of zeros, without compressing gigabytes here.
Bytes zero_frame(std::uint64_t size) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
  f.push_back(0x80);     // frame header: a 4-byte content size, no checksum
  f.push_back(13 << 3);  // an 8 MiB window, as a level-3 compressor asks for
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  constexpr std::uint64_t kBlock = 128 * 1024;
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t n = std::min(left, kBlock);
    left -= n;
    const std::uint32_t header = static_cast<std::uint32_t>(n << 3 | 1 << 1 | (left == 0 ? 1 : 0));
    f.push_back(static_cast<std::uint8_t>(header));
    f.push_back(static_cast<std::uint8_t>(header >> 8));
    f.push_back(static_cast<std::uint8_t>(header >> 16));
    f.push_back(0);  // the byte repeated
  }
  return f;
}

TEST_F(HostileFolder, BootPackEntriesSharingOneFrameAreAFinding) {
  // Eight entries that all point at one frame of 4 GiB - 1 zero bytes: 32 GiB for a loader from
  // a file of 128 KiB. A bake stores every entry's bytes once, each at its own place.
  QfaImage img;
  const Bytes frame = zero_frame(0xFFFFFFFF);
  const std::uint64_t offset = img.add_data(frame);
  for (std::uint32_t id = 1; id <= 8; ++id) {
    QfaEntry e;
    e.ns = QfaImage::label("eor/portal");
    e.file_id = id;
    e.offset = offset;
    e.size = 0xFFFFFFFF;
    e.comp_size = static_cast<std::uint32_t>(frame.size());
    e.flags = kQfaFlagZstd;
    img.add_entry(e);
  }
  replace_boot_pack(img.build());
  auto r = run({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad-boot-pack boot.qfa entries eor/portal/0x1 and eor/portal/0x2 share "
                       "stored bytes"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(std::ranges::count(r.out, '\n'), 2) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(HostileFolder, ALargeBootPackEntryIsCheckedInBoundedMemory) {
  // One entry of 4 GiB - 1 bytes in its own frame is within the loader's bounds: checked by
  // streaming it through, never holding it, under a limit of 512 MiB.
  QfaImage img;
  const Bytes frame = zero_frame(0xFFFFFFFF);
  QfaEntry e;
  e.ns = QfaImage::label("eor/portal");
  e.file_id = 1;
  e.offset = img.add_data(frame);
  e.size = 0xFFFFFFFF;
  e.comp_size = static_cast<std::uint32_t>(frame.size());
  e.flags = kQfaFlagZstd;
  img.add_entry(e);
  replace_boot_pack(img.build());
  auto r = run({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The same frame cut short by one block is a finding, not a clean check.
  QfaImage cut;
  Bytes short_frame = zero_frame(0xFFFFFFFF);
  short_frame.resize(short_frame.size() - 4);
  QfaEntry c = e;
  c.offset = cut.add_data(short_frame);
  c.comp_size = static_cast<std::uint32_t>(short_frame.size());
  cut.add_entry(c);
  replace_boot_pack(cut.build());
  auto bad = run({"verify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("bad-boot-pack boot.qfa "), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace pak
