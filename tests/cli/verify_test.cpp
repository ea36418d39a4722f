// `pak-slicer verify`: a clean bake of either schema, every finding code on a folder damaged in
// one way, the refusals, and the output forms.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "cli/verify.hpp"
#include "dat/namespace.hpp"
#include "encode/stress_inputs.hpp"
#include "manifest/digest.hpp"
#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

using test::v2_shard;

std::string v1_shard(std::string_view contents) {
  return "shards/" + sha256_hex(contents) + ".bin";
}

struct Verify : testing::Test {
  test::TempDir dir;
  fs::path out = dir / "out";

  void SetUp() override { test::write_dats(test::tiny_world(), dir.path()); }
  void bake(const char* version = "2") {
    auto r = test::run_slicer({"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
                               (dir / "client_cell_1.dat").string(), "--eor-local",
                               (dir / "client_local_English.dat").string(), "--output",
                               out.string(), "--manifest-version", version});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  test::ProcessResult verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"verify", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_slicer(args);
  }
};

TEST_F(Verify, CleanBakesReportNothing) {
  for (const char* version : {"2", "1"}) {
    fs::remove_all(out);
    bake(version);
    auto r = verify();
    EXPECT_EQ(r.status, 0) << version << r.out;
    EXPECT_EQ(r.err, "");
    // Schema 2: manifest, boot pack, 3 catalogs, 9 distinct contents, 11 links, and the
    // generation: the history, its index, the copies of the 5 root files; schema 1: manifest,
    // boot pack, 9 shards.
    const char* expected =
        std::string_view(version) == "2" ? "verify: generations held: 1 (20" : "verify: 11 files, ";
    EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
    if (std::string_view(version) == "2") {
      EXPECT_NE(r.out.find(", current)\nverify: 32 files, "), std::string::npos) << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(" bytes checked: 0 errors, 0 warnings\n")) << r.out;
  }
}

// Each case damages a fresh schema-2 bake in one way and names the one line it must produce.
TEST_F(Verify, EachDamageGivesItsFinding) {
  const std::string abc = v2_shard("abc");
  const std::string cell = v2_shard("cell file");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string line;  // the finding line's beginning
    int status;
    int findings = 1;
  };
  auto append = [](const fs::path& p, std::string_view s) {
    test::write_file(p, test::read_file(p) + std::string(s));
  };
  auto flip_byte = [](const fs::path& p, std::size_t at) {
    std::string b = test::read_file(p);
    b[at] ^= 1;
    test::write_file(p, b);
  };
  const Case cases[] = {
      {"shard removed", [&](const fs::path& o) { fs::remove(o / cell); },
       "missing-shard " + cell + "\n", 1},
      {"shard longer", [&](const fs::path& o) { append(o / cell, "x"); },
       "size-mismatch " + cell + " 10 bytes, the catalog says 9\n", 1},
      {"shard changed, same size", [&](const fs::path& o) { flip_byte(o / cell, 0); },
       "digest-mismatch " + cell + " content SHA-256 ", 1},
      {"shard replaced by a link to outside",
       [&](const fs::path& o) {
         fs::remove(o / cell);
         fs::create_symlink("/etc/hostname", o / cell);
       },
       "not-a-file " + cell + " a symbolic link stands there (not followed)\n", 1},
      {"link retargeted",
       [&](const fs::path& o) {
         fs::remove(o / "shards/eor-cell/0xA9B4FFFF.bin");
         fs::create_symlink("../../../etc/hostname", o / "shards/eor-cell/0xA9B4FFFF.bin");
       },
       "wrong-link shards/eor-cell/0xA9B4FFFF.bin points at \"../../../etc/hostname\", should "
       "point at ../" +
           cell.substr(7) + "\n",
       1},
      {"link replaced by a file",
       [&](const fs::path& o) {
         fs::remove(o / "shards/eor-cell/0xA9B4FFFF.bin");
         test::write_file(o / "shards/eor-cell/0xA9B4FFFF.bin", "cell file");
       },
       "wrong-link shards/eor-cell/0xA9B4FFFF.bin not a symbolic link\n", 1},
      {"link removed", [&](const fs::path& o) { fs::remove(o / "shards/eor-cell/0xA9B4FFFF.bin"); },
       "missing-link shards/eor-cell/0xA9B4FFFF.bin\n", 1},
      // Changed in place, a root file changes its copy stored by its contents too (the same
      // file): the current generation is incomplete as well.
      {"catalog bit flipped",
       [&](const fs::path& o) { flip_byte(o / "manifest/eor-cell.bin", 20); },
       "bad-catalog-crc manifest/eor-cell.bin CRC-32 ", 1, 2},
      {"catalog cut short",
       [&](const fs::path& o) { fs::resize_file(o / "manifest/eor-cell.bin", 30); },
       "bad-catalog manifest/eor-cell.bin no trailer", 1, 2},
      {"catalog removed", [&](const fs::path& o) { fs::remove(o / "manifest/eor-cell.bin"); },
       "missing-catalog manifest/eor-cell.bin\n", 1},
      {"boot pack longer", [&](const fs::path& o) { append(o / "boot.qfa", "x"); },
       "boot-pack-size boot.qfa ", 1, 2},
      {"boot pack changed", [&](const fs::path& o) { flip_byte(o / "boot.qfa", 40); },
       "boot-pack-digest boot.qfa SHA-256 ", 1, 2},
      {"boot pack removed", [&](const fs::path& o) { fs::remove(o / "boot.qfa"); },
       "missing-boot-pack boot.qfa\n", 1},
      {"boot pack is not an archive, manifest agrees",
       [&](const fs::path& o) {
         const std::string manifest = test::read_file(o / "manifest.json");
         const std::string boot = test::read_file(o / "boot.qfa");
         std::string garbage(boot.size(), 'g');
         test::write_file(o / "boot.qfa", garbage);
         std::string edited = manifest;
         edited.replace(edited.find(sha256_hex(boot)), 64, sha256_hex(garbage));
         test::write_file(o / "manifest.json", edited);
       },
       // And the manifest is no longer the generation's: its copy, its index and the history
       // say so.
       "bad-boot-pack boot.qfa ", 1, 5},
      {"current generation's index removed",
       [&](const fs::path& o) { fs::remove_all(o / "generations"); },
       "generation-missing generations/", 1},
      {"history damaged", [&](const fs::path& o) { test::write_file(o / "generations.json", "{"); },
       "bad-generations generations.json ", 1},
      {"copy of manifest.json removed",
       [&](const fs::path& o) { fs::remove(o / v2_shard(test::read_file(o / "manifest.json"))); },
       "generation-incomplete shards/", 1},
      {"manifest cut short", [&](const fs::path& o) { fs::resize_file(o / "manifest.json", 40); },
       "bad-manifest manifest.json ", 1},
      {"manifest replaced by a link",
       [&](const fs::path& o) {
         fs::rename(o / "manifest.json", o / "../elsewhere.json");
         fs::create_symlink("../elsewhere.json", o / "manifest.json");
       },
       "bad-manifest manifest.json a symbolic link (not followed)\n", 1},
      {"prefix folder replaced by a link to outside",
       [&](const fs::path& o) {
         const auto folder = fs::path(cell).parent_path();
         fs::rename(o / folder, o / "../moved");
         fs::create_symlink(fs::absolute(o / "../moved"), o / folder);
       },
       "outside-link " + fs::path(cell).parent_path().string() + " -> ", 1},
      {"foreign file", [&](const fs::path& o) { test::write_file(o / "notes.txt", "x"); },
       "unreferenced notes.txt not a name a bake makes\n", 0},
      {"old shard",
       [&](const fs::path& o) {
         fs::create_directories((o / v2_shard("old")).parent_path());
         test::write_file(o / v2_shard("old"), "old");
       },
       "unreferenced " + v2_shard("old") + "\n", 0, 2},  // the shard and its new folder
      // A shard's name is its content's address only in the folder of its first two digits.
      {"shard copied into another prefix folder",
       [&](const fs::path& o) {
         fs::copy_file(o / cell, o / fs::path(abc).parent_path() / fs::path(cell).filename());
       },
       "unreferenced " + fs::path(abc).parent_path().string() + "/" +
           fs::path(cell).filename().string() + " not a name a bake makes\n",
       0},
      {"link of a removed id",
       [&](const fs::path& o) {
         fs::create_symlink("../" + abc.substr(7), o / "shards/eor-cell/0x00000001.bin");
       },
       "unreferenced shards/eor-cell/0x00000001.bin\n", 0},
      {"leftover of a killed run",
       [&](const fs::path& o) { test::write_file(o / "manifest/.eor-cell.bin.tmp-99-0", "x"); },
       "leftover manifest/.eor-cell.bin.tmp-99-0 left by an interrupted run\n", 0},
      {"shard only its owner can read",
       [&](const fs::path& o) { fs::permissions(o / abc, fs::perms::owner_read); },
       "unreadable " + abc + " mode 0400: another user cannot read it\n", 0},
      {"folder another user cannot enter",
       [&](const fs::path& o) { fs::permissions(o / "shards", fs::perms::owner_all); },
       "unreadable shards/ folder mode 0700: another user cannot enter it\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::remove_all(dir / "moved");
    fs::remove(dir / "elsewhere.json");
    bake();
    c.damage(out);
    auto r = verify();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << "wanted: " << c.line << "\ngot:\n" << r.out;
    // The findings, the generations held (when the manifest could be read), the summary.
    const bool held = r.out.find("verify: generations held: ") != std::string::npos;
    EXPECT_EQ(std::ranges::count(r.out, '\n'), c.findings + 1 + (held ? 1 : 0)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Verify, SchemaOneFindingsAndContentsOfAnotherSchema) {
  bake("2");
  bake("1");  // the schema-2 shards, links and catalogs stay behind
  const std::string abc = v1_shard("abc");
  test::write_file(out / abc, "abd");
  fs::remove(out / v1_shard("far away"));
  auto r = verify();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("digest-mismatch " + abc + " content SHA-256 " + sha256_hex("abd") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("missing-shard " + v1_shard("far away") + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("unreferenced " + v2_shard("abc") + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("unreferenced shards/eor-cell/\n"), std::string::npos);
  EXPECT_NE(r.out.find("unreferenced manifest/eor-cell.bin\n"), std::string::npos);
}

TEST_F(Verify, NullCatalogTemplateReadsTheCatalogsAtTheirPlace) {
  bake();
  std::string m = test::read_file(out / "manifest.json");
  m.replace(m.find("\"manifest/{namespace_slug}.bin\""), 31, "null");
  // A manifest written by hand, in a folder without a record of generations.
  fs::remove(out / "manifest.json");
  fs::remove(out / "generations.json");
  test::write_file(out / "manifest.json", m);
  auto r = verify();
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Verify, JsonLinesForFindingsAndSummary) {
  bake();
  test::write_file(out / "a \"b\".txt", "x");
  fs::remove(out / v2_shard("cell file"));
  auto r = verify({"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "{\"severity\":\"warning\",\"code\":\"unreferenced\",\"path\":\"a \\\"b\\\".txt\","
      "\"detail\":\"not a name a bake makes\"}\n"
      "{\"severity\":\"error\",\"code\":\"missing-shard\",\"path\":\"" +
          v2_shard("cell file") +
          "\",\"detail\":\"\"}\n"
          "{\"generations\":[{\"generation\":1,\"published_at\":\"" +
          r.out.substr(r.out.find("\"published_at\":\"") + 16, 20) +
          "\"}]}\n"
          "{\"summary\":{\"files\":31,\"bytes\":" +
          r.out.substr(r.out.find("\"bytes\":") + 8,
                       r.out.find(",\"errors\"") - r.out.find("\"bytes\":") - 8) +
          ",\"errors\":1,\"warnings\":1,\"codes\":{\"missing-shard\":1,\"unreferenced\":1}}}\n");
  // The text form quotes a path with spaces or quotes.
  auto text = verify();
  EXPECT_NE(text.out.find("unreferenced \"a \\\"b\\\".txt\" not a name a bake makes\n"),
            std::string::npos)
      << text.out;
}

// Run as another user (as a web server would read the folder): a shard it cannot open is a
// read-error, and a link folder it can enter but not list is one read-error for the folder, not a
// missing-link for every link in it.
TEST_F(Verify, WhatCannotBeReadIsAReadError) {
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  auto probe = nobody;
  probe.push_back("true");
  if (test::run_process(probe).status != 0) GTEST_SKIP() << "cannot run as another user here";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  bake();
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string abc = v2_shard("abc");
  fs::permissions(out / abc, fs::perms::none);
  fs::permissions(out / "shards/eor-cell", fs::perms(0711));
  auto r = test::run_slicer({"verify", out.string()}, nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("read-error " + abc +
                                " Permission denied (os error 13)\n"
                                "read-error shards/eor-cell/ Permission denied (os error 13)\n"
                                "verify: generations held: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(" bytes checked: 2 errors (read-error 2), 0 warnings\n")) << r.out;
}

// A folder verify could not check exits 3, apart from 1 (it was checked and has errors): no
// folder, a folder that is no bake, a folder being baked.
TEST_F(Verify, RefusesWhatIsNoBakeOrIsBeingBakedWithItsOwnStatus) {
  // No folder at all.
  auto none = verify();
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: Validation(\"open \\\"" + out.string() +
                          "\\\": No such file or directory (os error 2)\")\n");
  // A folder that is no bake.
  fs::create_directories(out / "shards");
  auto empty = verify();
  EXPECT_EQ(empty.status, 3);
  EXPECT_EQ(empty.err, "Error: Validation(\"\\\"" + out.string() +
                           "\\\" is not the output folder of a bake: it has no manifest.json\")\n");
  EXPECT_FALSE(fs::exists(out / ".pak-slicer.lock"));  // verify creates nothing
  // A folder being baked: the test holds the bake's lock.
  bake();
  const int fd = ::open((out / ".pak-slicer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto locked = verify();
  EXPECT_EQ(locked.status, 3);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(std::ranges::count(locked.err, '\n'), 1);
  EXPECT_NE(locked.err.find("is being written by a bake or prune"), std::string::npos)
      << locked.err;
  // A shared lock (another verify) does not stop it.
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(verify().status, 0);
  ::close(fd);
  // A manifest that cannot be read is a finding of a folder that was checked: 1, not 3.
  test::write_file(out / "manifest.json", "{");
  auto damaged = verify();
  EXPECT_EQ(damaged.status, 1) << damaged.err;
  EXPECT_TRUE(damaged.out.starts_with("bad-manifest manifest.json")) << damaged.out;
}

// A bake under umask 077 leaves files only their owner can read, and a re-run under 022 keeps
// them as they are (kept files are left untouched): plain verify passes with warnings, --strict
// fails on them, and the repair the README gives makes --strict pass.
TEST_F(Verify, StrictCountsWarningsAsErrors) {
  const auto bake_under = [&](const char* mask) {
    auto r = test::run_slicer(
        {"--eor-portal", (dir / "client_portal.dat").string(), "--output", out.string()},
        {"bash", "-c", fmt::format("umask {} && exec \"$@\"", mask), "umask"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  bake_under("077");
  bake_under("022");
  ASSERT_EQ(fs::status(out / v2_shard("abc")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  auto plain = verify();
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(plain.out.find("unreadable " + v2_shard("abc") + " mode 0600"), std::string::npos)
      << plain.out;
  auto strict = verify({"--strict"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.out, plain.out);  // the same report, only the status differs
  EXPECT_EQ(strict.err, "");
  auto json = verify({"--strict", "--json"});
  EXPECT_EQ(json.status, 1);

  ASSERT_EQ(test::run_process({"/bin/chmod", "-R", "a+rX", out.string()}).status, 0);
  auto repaired = verify({"--strict"});
  EXPECT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_TRUE(repaired.out.ends_with(" 0 errors, 0 warnings\n")) << repaired.out;
}

// Thousands of namespaces, each entry of shards/ and manifest/ found by its name: a bake of 2,000
// labels verifies clean; baked again with half of them, the other half's link folders and
// catalogs are unreferenced, prune removes exactly them, and verify is clean again.
TEST_F(Verify, ManyNamespacesAreEachFoundByName) {
  const auto bake_labels = [&](std::uint32_t labels) {
    const Bytes archive = label_heavy_archive(labels, 1);
    test::write_file(dir / "labels.qfa", std::string(archive.begin(), archive.end()));
    auto r = test::run_slicer({"--input", (dir / "labels.qfa").string(), "--output", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  bake_labels(2000);
  auto full = verify();
  EXPECT_EQ(full.status, 0) << full.out.substr(0, 2000);
  EXPECT_TRUE(full.out.ends_with(" 0 errors, 0 warnings\n")) << full.out.substr(0, 2000);

  const auto first_copies = test::generation_copies(out);
  bake_labels(1000);
  auto half = verify();
  EXPECT_EQ(half.status, 0);
  EXPECT_NE(half.out.find("unreferenced shards/data-0001000/\n"), std::string::npos);
  EXPECT_NE(half.out.find("unreferenced manifest/data-0001999.bin\n"), std::string::npos);
  EXPECT_EQ(half.out.find("shards/data-0000999/"), std::string::npos);
  EXPECT_EQ(half.out.find("manifest/data-0000999.bin"), std::string::npos);
  // With the first generation forgotten: per dropped label, its link, its folder, its catalog,
  // its 3-byte shard and its catalog's copy (and the prefix folders those leave empty); and the
  // first generation's index and its manifest's copy.
  auto dry = test::run_slicer({"prune", out.string(), "--dry-run", "--keep", "1"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  std::map<std::string, int> kinds;
  for (std::size_t at = 0, end; (end = dry.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = dry.out.substr(at, end - at);
    if (line.starts_with("prune: ")) continue;
    const bool label = line.find("/data-") != std::string::npos;
    kinds[line.starts_with("generations/") ? "index"
          : first_copies.contains(line)    ? "copy"
          : line.ends_with("/")            ? (label ? "link folder" : "prefix folder")
          : label                          ? (line.starts_with("shards/") ? "link" : "catalog")
                                           : "shard"] += 1;
  }
  EXPECT_EQ(kinds["link"], 1000);
  EXPECT_EQ(kinds["link folder"], 1000);
  EXPECT_EQ(kinds["catalog"], 1000);
  EXPECT_EQ(kinds["shard"], 1000);
  EXPECT_EQ(kinds["index"], 1);
  EXPECT_EQ(kinds["copy"], 1000 + 1);  // the catalogs and the manifest; the boot pack is kept
  EXPECT_NE(dry.out.find("shards/data-0001999/0x00000001.bin\n"), std::string::npos);
  EXPECT_EQ(dry.out.find("data-0000999"), std::string::npos);
  ASSERT_EQ(test::run_slicer({"prune", out.string(), "--keep", "1"}).status, 0);
  auto clean = verify();
  EXPECT_TRUE(clean.out.ends_with(" 0 errors, 0 warnings\n")) << clean.out.substr(0, 2000);
}

}  // namespace
}  // namespace pak
