// Inputs whose files share one stored frame or chain, so that a small file makes a bundle far
// larger than the memory a run may use: each run ends with one error line naming the input and
// what the bundle needed, status 1. Output folders whose root files are far larger than a bake
// writes them: verify and prune report them within bounds of their own. The limit is an
// address-space limit (`ulimit -v`) on the child process, at a small scale. The sanitizers reserve
// terabytes of address space, so these runs are skipped in a sanitizer build.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "check/output_tree.hpp"
#include "encode/qfa_image.hpp"
#include "encode/stress_inputs.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "support/bake_fixture.hpp"
#include "support/process.hpp"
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

// An archive whose header claims a namespace table of 100,000,000 records (4 GB, sparse): the
// table is read in pieces, each checked before the next, so the first record (a hole: an empty
// label) ends the run without reading or reserving the rest.
TEST(HostileInput, ANamespaceTableIsReadInCheckedPieces) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
  test::TempDir dir;
  constexpr std::uint32_t kNamespaces = 100'000'000;
  QfaImage img;
  img.metadata_size = static_cast<std::uint32_t>(4 + kQfaNamespaceRecordSize * kNamespaces);
  img.namespace_count = kNamespaces;
  img.index_offset = kQfaHeaderSize + *img.metadata_size;
  write_bytes(dir / "sparse.qfa", img.build());
  fs::resize_file(dir / "sparse.qfa", *img.index_offset);
  std::vector<std::string> argv = under_limit(384 * 1024);
  argv.push_back(test::built_program("src/cli/pak-slicer"));
  for (const char* a : {"--input", "sparse.qfa", "--output", "out"}) argv.push_back(a);
  const auto r = test::run_process(argv, {}, dir.path().string(), std::chrono::seconds(60));
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: DatOpen(\"sparse.qfa\", \"Invalid namespace: namespace label cannot be "
            "empty\")\n");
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
    // The hostile root files are written in place, and the copies stored by their contents are
    // the same files: the cases are about the root files alone, in a folder of the earlier
    // layout (the record of generations has tests of its own).
    test::drop_generations(out);
  }
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, out.string());
    return test::run_slicer(args, under_limit(512 * 1024));
  }
  // Makes boot.qfa the given bytes and manifest.json agree with them.
  void replace_boot_pack(const Bytes& bytes) {
    agree_boot_pack(bytes.size(), sha256_hex(bytes));
    write_bytes(out / "boot.qfa", bytes);
  }
  // Makes manifest.json give this size and digest for boot.qfa.
  void agree_boot_pack(std::uint64_t size, const std::string& digest) {
    const std::string old = test::read_file(out / "boot.qfa");
    std::string m = test::read_file(out / "manifest.json");
    m.replace(m.find(sha256_hex(old)), 64, digest);
    const std::string old_size = fmt::format("\"size\": {}", old.size());
    ASSERT_NE(m.find(old_size), std::string::npos) << m;
    m.replace(m.find(old_size), old_size.size(), fmt::format("\"size\": {}", size));
    test::write_file(out / "manifest.json", m);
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

// What the folder's files claim, against what a bake writes: counts and sizes far beyond what is
// there or what a bake makes, keys chosen to collide, folders by the thousand. Each case gets its
// one finding line from verify (and --json), and prune refuses the folder or leaves the foreign
// part alone, every run under the address-space limit and a time limit far below the minutes the
// unbounded forms took: a run that hangs is killed and fails the case. The large files are sparse.
struct HostileCounts : HostileFolder {
  static constexpr auto kLimit = std::chrono::seconds(60);

  test::ProcessResult run_limited(std::vector<std::string> args) {
    args.insert(args.begin() + 1, out.string());
    std::vector<std::string> argv = under_limit(512 * 1024);
    argv.push_back(test::built_program("src/cli/pak-slicer"));
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {}, {}, kLimit);
  }
  void write_catalog(const std::vector<CatalogEntry>& entries) {
    const int fd = ::open((out / "manifest/eor-cell.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto r = NamespaceCatalog("eor/cell", 0, entries).write_to(fd);
    ::close(fd);
    ASSERT_TRUE(r.has_value());
  }
  // A catalog header announcing `count` records, the file then made `size` bytes long, a hole
  // between the header and the trailer.
  void sparse_catalog(std::uint32_t count, std::uint64_t size) {
    std::string head = test::read_file(out / "manifest/eor-cell.bin").substr(0, 16);
    for (int k = 0; k < 4; ++k) head[8 + k] = static_cast<char>(count >> (8 * k));
    test::write_file(out / "manifest/eor-cell.bin", head);
    fs::resize_file(out / "manifest/eor-cell.bin", size);
    // The trailer at its end, so that the file is not refused for lacking it.
    std::fstream f(out / "manifest/eor-cell.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 4));
    f.write("SNFQ", 4);
    ASSERT_TRUE(f.good());
  }
};

TEST_F(HostileCounts, WhatNoBakeWritesIsAFindingWithinBounds) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string finding;  // verify's line, up to as much of its detail as is fixed
    bool prune_refuses = true;
  };
  const Case cases[] = {
      {"a manifest within its bound of 1 GiB, all but its start a hole",
       [&] { fs::resize_file(out / "manifest.json", kGiB - 1); },
       "bad-manifest manifest.json a hole (bytes never written) at offset "},
      {"a catalog announcing 2^32 - 1 records in 6 GiB",
       [&] { sparse_catalog(0xFFFFFFFF, 6 * kGiB); },
       "bad-catalog manifest/eor-cell.bin 4294967295 records announced, but the file has room for "
       "at most 357913940\n"},
      {"a catalog whose count fits its size, all of it a hole",
       [&] { sparse_catalog(1u << 24, 400'000'000); },
       "bad-catalog manifest/eor-cell.bin a hole (bytes never written) at offset "},
      {"a shard of 64 GiB that its catalog record claims",
       [&] {
         const std::string digest = sha256_hex(std::string("large"));
         DigestPrefix p;
         ASSERT_TRUE(decode_hex_lower(std::string_view(digest).substr(0, 32), p));
         // A second, short record leaves room in the catalog's size bound for the long size.
         write_catalog({CatalogEntry{p, 64 * kGiB, 0xA9B4FFFF}, CatalogEntry{{}, 1, 0xA9B50000}});
         const fs::path shard = out / test::v2_shard("large");
         fs::create_directories(shard.parent_path());
         test::write_file(shard, "");
         fs::resize_file(shard, 64 * kGiB);
       },
       "bad-catalog manifest/eor-cell.bin file 0xA9B4FFFF has size 68719476736, but no file a "
       "bake stores reaches 4 GiB\n"},
      {"a boot pack whose index claims 10,000,000 entries, the manifest agreeing",
       [&] {
         constexpr std::uint32_t kEntries = 10'000'000;
         QfaImage img;
         img.add_namespace("eor/portal", 0, kEntries);
         img.entry_count = kEntries;
         const Bytes head = img.build();
         const fs::path staged = dir / "boot.qfa";
         write_bytes(staged, head);
         const std::uint64_t size = head.size() + kQfaEntrySize * kEntries;
         fs::resize_file(staged, size);
         Sha256 sha;
         sha.begin();
         std::ifstream in(staged, std::ios::binary);
         std::vector<char> buf(1 << 20);
         while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
           sha.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                static_cast<std::size_t>(in.gcount())));
         agree_boot_pack(size, sha256_hex(sha.finish()));
         fs::rename(staged, out / "boot.qfa");
       },
       "bad-boot-pack boot.qfa ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bake();
    c.make();
    auto v = run_limited({"verify"});
    EXPECT_FALSE(v.timed_out) << v.err;
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "");
    EXPECT_NE(v.out.find(c.finding), std::string::npos) << v.out;
    EXPECT_EQ(std::ranges::count(v.out, '\n'), 2) << v.out;  // the finding and the summary
    auto json = run_limited({"verify", "--json"});
    EXPECT_FALSE(json.timed_out) << json.err;
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(std::ranges::count(json.out, '\n'), 2) << json.out;
    auto p = run_limited({"prune", "--dry-run"});
    EXPECT_FALSE(p.timed_out) << p.err;
    if (c.prune_refuses) {
      EXPECT_EQ(p.status, 1);
      EXPECT_TRUE(p.err.starts_with("Error: Validation(\"cannot prune ")) << p.err;
      EXPECT_EQ(std::ranges::count(p.err, '\n'), 1) << p.err;
    } else {
      EXPECT_EQ(p.status, 0) << p.err;  // prune does not read the boot pack
    }
  }
}

TEST_F(HostileCounts, DigestsSharingTheirFirstBytesCostNoMoreThanOthers) {
  // 200,000 records whose content addresses share their first 8 bytes (a table placing keys by
  // exactly those took minutes, quadratic in the records): each is still one missing shard and
  // one missing link, found well within the time limit.
  constexpr std::uint32_t kRecords = 200'000;
  std::mt19937_64 rng(29);
  std::vector<CatalogEntry> entries;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    CatalogEntry e;
    const std::uint64_t tail = rng();
    for (int k = 0; k < 8; ++k) e.digest_prefix[8 + k] = static_cast<std::uint8_t>(tail >> (8 * k));
    e.size = 10;
    e.file_id = i + 1;
    entries.push_back(e);
  }
  write_catalog(entries);
  auto v = run_limited({"verify"});
  EXPECT_FALSE(v.timed_out) << v.err;
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.out.find("(missing-link 200000, missing-shard 200000)"), std::string::npos)
      << v.out.substr(v.out.size() - std::min<std::size_t>(v.out.size(), 300));
}

TEST_F(HostileCounts, FoldersNothingReachesAreLookedIntoUpToABound) {
  // More empty folders below shards/ than the bound, the last one holding a file: those within
  // the bound are looked into (empty, so bake-made and removed by prune), those past it are
  // reported by name, neither opened nor removed.
  const std::uint64_t n = kMaxUnreachedFolders + 3;
  for (std::uint64_t i = 0; i < n; ++i) fs::create_directory(out / fmt::format("shards/x{:05}", i));
  const std::string last = fmt::format("shards/x{:05}", n - 1);
  test::write_file(out / last / "inside", "x");
  auto v = run_limited({"verify"});
  EXPECT_FALSE(v.timed_out) << v.err;
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(std::ranges::count(v.out, '\n'), static_cast<std::ptrdiff_t>(n + 1));
  EXPECT_NE(v.out.find(fmt::format("unreferenced {}/ not looked into: more than {} folders below "
                                   "shards/ that nothing reaches\n",
                                   last, kMaxUnreachedFolders)),
            std::string::npos);
  EXPECT_EQ(v.out.find("inside"), std::string::npos);  // never opened
  EXPECT_NE(v.out.find("unreferenced shards/x00000/\n"), std::string::npos);
  auto p = run_limited({"prune"});
  EXPECT_FALSE(p.timed_out) << p.err;
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(std::ranges::count(p.out, '\n'), static_cast<std::ptrdiff_t>(kMaxUnreachedFolders + 1));
  EXPECT_EQ(std::ranges::count(p.err, '\n'), 3) << p.err;  // left alone
  EXPECT_FALSE(fs::exists(out / "shards/x00000"));
  EXPECT_TRUE(fs::exists(out / last / "inside"));
  // Once fewer remain than the bound, they are looked into like any other.
  auto again = run_limited({"verify"});
  EXPECT_EQ(again.out.find("not looked into"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(fmt::format("unreferenced {}/inside not a name a bake makes\n", last)),
            std::string::npos)
      << again.out;
}

}  // namespace
}  // namespace pak
