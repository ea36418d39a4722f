// `pak-slicer prune`: what a re-deploy of a changed world leaves behind is listed, removed, and
// verify is clean afterwards; foreign entries stay; the refusals remove nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "manifest/digest.hpp"
#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

using test::v2_shard;

// The times of the fixture's first and second bake, as generations show them.
constexpr std::string_view kFirst = "2023-11-14T22:13:20Z", kSecond = "2023-11-14T23:13:20Z";
const std::string kOneKept = fmt::format("prune: generations kept: 1 ({}, current)\n", kFirst);
const std::string kTwoKept =
    fmt::format("prune: generations kept: 2 ({}, current), 1 ({})\n", kSecond, kFirst);

// The output tree without the lock file, which prune creates when it is missing.
std::vector<std::string> tree(const fs::path& root) {
  auto t = test::list_tree(root);
  std::erase_if(t, [](const std::string& e) { return e.starts_with(".pak-slicer.lock"); });
  return t;
}

struct Prune : testing::Test {
  test::TempDir dir;
  fs::path out = dir / "out";

  int bakes = 0;
  // Each bake an hour after the one before, on a fixed clock: the first at kFirst.
  void bake(const test::Files& files) {
    test::write_dats(files, dir.path());
    auto r = test::run_slicer(
        {"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
         (dir / "client_cell_1.dat").string(), "--eor-local",
         (dir / "client_local_English.dat").string(), "--output", out.string()},
        {}, {{"SOURCE_DATE_EPOCH", std::to_string(1700000000 + 3600 * bakes++)}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The first world, then a changed one baked over it: one file dropped, one changed, and no
  // local files any more (its catalog is still written, empty, so its folder of links goes).
  void bake_twice() {
    bake(test::tiny_world());
    test::Files changed = test::tiny_world();
    changed.erase({"eor/cell", 0x12340001});
    changed[{"eor/portal", 0x02000099}] = {'n', 'e', 'w'};
    std::erase_if(changed, [](const auto& kv) { return kv.first.first == "eor/local"; });
    bake(changed);
  }
  test::ProcessResult prune(bool dry_run) {
    std::vector<std::string> args = {"prune", out.string()};
    if (dry_run) args.push_back("--dry-run");
    return test::run_slicer(args);
  }
};

TEST_F(Prune, DryRunListsAndPruneRemovesWhatIsNoLongerReached) {
  bake_twice();
  test::write_file(out / "shards/.x.bin.tmp-5-0", "half");  // a killed run's temporary
  test::write_file(out / "index.html", "mine");             // not the bake's
  const auto before = tree(out);
  // The previous generation is retained: its shards ("far away", "not near the spawn" and the
  // empty file, which only it reaches now) and its copies of the root files stay. Links belong to
  // the current publication alone, and so does the catalog of a namespace no longer listed.
  auto dry = prune(true);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(tree(out), before);  // nothing removed
  // Links first, then catalogs, leftovers, and the emptied folders last.
  const std::string far = v2_shard("far away"), near = v2_shard("not near the spawn"),
                    empty = v2_shard("");
  const std::string list =
      "shards/eor-cell/0x12340001.bin\n"
      "shards/eor-local/0x00000000.bin\n"
      "shards/eor-local/0x21000001.bin\n"
      "manifest/eor-local.bin\n"
      "shards/.x.bin.tmp-5-0\n"
      "shards/eor-local/\n";
  // The 64-byte catalog, the 4-byte leftover.
  EXPECT_EQ(dry.out, list + kTwoKept + "prune: 6 paths, 68 bytes would be removed\n");
  EXPECT_EQ(dry.err, "prune: left alone \"index.html\": not a name a bake makes\n");

  auto real = prune(false);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, list + kTwoKept + "prune: 6 paths, 68 bytes removed\n");
  for (const auto& s : {far, near, empty}) EXPECT_TRUE(fs::exists(out / s)) << s;
  EXPECT_FALSE(fs::exists(out / "shards/eor-local"));
  EXPECT_TRUE(fs::exists(out / "index.html"));
  EXPECT_TRUE(fs::exists(out / ".pak-slicer.lock"));  // prune's lock file
  EXPECT_EQ(test::generation_problems(out), "");

  // With the current generation alone retained, the previous one is forgotten: its index first,
  // then what only it reached. The dry run lists exactly that, in that order.
  const auto first_index = "generations/" + test::generation_index_name(out, 1);
  auto forget_dry = test::run_slicer({"prune", out.string(), "--keep", "1", "--dry-run"});
  ASSERT_EQ(forget_dry.status, 0) << forget_dry.err;
  auto forget = test::run_slicer({"prune", out.string(), "--keep", "1"});
  ASSERT_EQ(forget.status, 0) << forget.err;
  const auto without_summary = [](std::string text) {
    return text.substr(0, text.rfind("prune: ") - 1);
  };
  EXPECT_EQ(without_summary(forget.out), without_summary(forget_dry.out));
  EXPECT_TRUE(forget.out.starts_with(first_index + "\n")) << forget.out;
  EXPECT_NE(forget.out.find(fmt::format("prune: generations kept: 2 ({}, current)\n", kSecond)),
            std::string::npos);
  for (const auto& s : {far, near, empty}) {
    EXPECT_FALSE(fs::exists(out / s)) << s;
    EXPECT_NE(forget.out.find(s + "\n"), std::string::npos) << s;
  }
  std::istringstream removed(forget.out);
  for (std::string line; std::getline(removed, line) && !line.starts_with("prune: ");)
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / line))) << line;
  EXPECT_TRUE(fs::exists(out / v2_shard("abc")));
  EXPECT_EQ(test::generation_problems(out), "");

  // Verify now reports only the foreign file, and a second prune finds nothing.
  auto v = test::run_slicer({"verify", out.string()});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, fmt::format("unreferenced index.html not a name a bake makes\n"
                               "verify: generations held: 2 ({}, current)\n{}",
                               kSecond, v.out.substr(v.out.rfind("verify: "))));
  auto again = test::run_slicer({"prune", out.string(), "--keep", "1"});
  EXPECT_TRUE(again.out.ends_with("prune: 0 paths, 0 bytes removed\n")) << again.out;
}

// --json: one object per entry left alone, one per path (the same paths, in the same order, as
// the text list), then the totals; all on standard output, nothing on standard error.
TEST_F(Prune, JsonListsThePathsTheEntriesLeftAloneAndTheTotals) {
  bake_twice();
  test::write_file(out / "index.html", "mine");
  test::write_file(out / "shards/.x\xff.bin.tmp-5-0", "half");  // a name that is not UTF-8
  auto text = prune(true);
  ASSERT_EQ(text.status, 0) << text.err;
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args = {"prune", out.string(), "--json"};
    if (dry_run) args.push_back("--dry-run");
    auto r = test::run_slicer(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The entry left alone (met while the folder is walked, before anything is removed), then
    // the text list, line by line, as JSON: "removed" or "would_remove".
    std::string expected = R"({"left_alone":"index.html","detail":"not a name a bake makes"})"
                           "\n";
    std::istringstream lines(text.out);
    std::string summary_line;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("prune: generations kept: ")) continue;
      if (line.starts_with("prune: ")) {
        summary_line = line;
        continue;
      }
      if (line.starts_with("\"")) line = "shards/.x\xef\xbf\xbd.bin.tmp-5-0";  // shown lossily
      expected +=
          fmt::format(R"({{"{}":"{}"}})", dry_run ? "would_remove" : "removed", line) + "\n";
    }
    ASSERT_EQ(summary_line, "prune: 6 paths, 68 bytes would be removed");
    expected += fmt::format(R"({{"generations_kept":[{{"generation":2,"published_at":"{}"}},)"
                            R"({{"generation":1,"published_at":"{}"}}]}})",
                            kSecond, kFirst) +
                "\n";
    expected +=
        fmt::format(R"({{"summary":{{"paths":6,"bytes":68,"kept":1,"dry_run":{}}}}})", dry_run) +
        "\n";
    EXPECT_EQ(r.out, expected);
  }
  EXPECT_TRUE(fs::exists(out / "index.html"));
  EXPECT_FALSE(fs::exists(out / "manifest/eor-local.bin"));
  // The NUL form is for paths alone: it does not combine with JSON.
  auto both = test::run_slicer({"prune", out.string(), "--json", "-z"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");
}

TEST_F(Prune, NeverReachesThroughALinkOrRemovesWhatIsNotTheBakes) {
  bake(test::tiny_world());
  // A folder outside holding a name a bake makes, reached through a link planted in shards/.
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside" / "0x00000001.bin", "keep me");
  fs::create_symlink(dir / "outside", out / "shards" / "eor-gone");
  // A foreign file in a link folder, and a folder in a prefix folder.
  test::write_file(out / "shards/eor-cell/readme", "x");
  const auto prefix = fs::path(v2_shard("abc")).parent_path();
  fs::create_directories(out / prefix / "sub");
  auto r = prune(false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kOneKept + "prune: 0 paths, 0 bytes removed\n");
  EXPECT_TRUE(fs::exists(dir / "outside" / "0x00000001.bin"));
  EXPECT_TRUE(fs::is_symlink(out / "shards" / "eor-gone"));
  EXPECT_TRUE(fs::exists(out / "shards/eor-cell/readme"));
  EXPECT_TRUE(fs::exists(out / prefix / "sub"));
  EXPECT_NE(r.err.find("left alone \"shards/eor-gone\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("left alone \"shards/eor-cell/readme\""), std::string::npos) << r.err;
}

TEST_F(Prune, RefusalsRemoveNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error_part;
  };
  int lock_fd = -1;
  const Case cases[] = {
      {"pending publication", [&] { test::write_file(out / ".pak-slicer.journal", ""); },
       "a publication is pending (.pak-slicer.journal): run a bake into this folder first"},
      {"locked by a bake",
       [&] {
         lock_fd = ::open((out / ".pak-slicer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
         ASSERT_EQ(::flock(lock_fd, LOCK_SH | LOCK_NB), 0);  // even a shared holder blocks it
       },
       "its lock .pak-slicer.lock is held"},
      {"locked by a bake that names itself",
       [&] {
         // As a running bake holds it: an exclusive lock and the holder's process id.
         lock_fd = ::open((out / ".pak-slicer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
         ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
         const auto pid = std::to_string(::getpid()) + "\n";
         ASSERT_EQ(::ftruncate(lock_fd, 0), 0);
         ASSERT_EQ(::pwrite(lock_fd, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
       },
       fmt::format("by another run (process {}) (its lock .pak-slicer.lock is held)", ::getpid())},
      {"damaged manifest", [&] { fs::resize_file(out / "manifest.json", 10); },
       "manifest.json: manifest"},
      {"no manifest", [&] { fs::remove(out / "manifest.json"); }, "it has no manifest.json"},
      {"catalog cut short", [&] { fs::resize_file(out / "manifest/eor-cell.bin", 30); },
       "bad-catalog manifest/eor-cell.bin: no trailer"},
      {"catalog missing", [&] { fs::remove(out / "manifest/eor-cell.bin"); },
       "missing-catalog manifest/eor-cell.bin: a bake must rewrite it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    bake(test::tiny_world());
    fs::create_directories((out / v2_shard("old")).parent_path());
    test::write_file(out / v2_shard("old"), "old");
    c.setup();
    const auto before = tree(out);
    auto r = prune(false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: Validation(\"cannot prune ")) << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    EXPECT_EQ(tree(out), before);
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }
}

// A removed path holding a newline must not read as other lines: the line form quotes it as
// verify does, the NUL form (-z, --null) gives the raw bytes with the summary on standard error.
TEST_F(Prune, PathsWithNewlinesAreQuotedOrNulSeparated) {
  bake(test::tiny_world());
  // A link folder of a namespace no longer listed, as a bake would have made it, and a leftover
  // whose name holds a quote and a backslash.
  const std::string folder = "shards/z\nmanifest.json\nz";
  fs::create_directories(out / folder);
  fs::create_symlink("../" + v2_shard("abc").substr(7), out / folder / "0x00000001.bin");
  test::write_file(out / "shards/.a\"b\\c.bin.tmp-7-0", "xy");
  auto lines = prune(true);
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.out,
            "\"shards/z\\nmanifest.json\\nz/0x00000001.bin\"\n"
            "\"shards/.a\\\"b\\\\c.bin.tmp-7-0\"\n"
            "\"shards/z\\nmanifest.json\\nz/\"\n" +
                kOneKept + "prune: 3 paths, 2 bytes would be removed\n");
  EXPECT_EQ(lines.out.find("\nmanifest.json\n"), std::string::npos);

  for (const char* flag : {"-z", "--null"}) {
    auto nul = test::run_slicer({"prune", out.string(), "--dry-run", flag});
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(nul.out, folder + "/0x00000001.bin" + '\0' + "shards/.a\"b\\c.bin.tmp-7-0" + '\0' +
                           folder + "/" + '\0');
    EXPECT_EQ(nul.err, kOneKept + "prune: 3 paths, 2 bytes would be removed\n");
  }
  auto removed = test::run_slicer({"prune", out.string(), "-z"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(std::ranges::count(removed.out, '\0'), 3);
  EXPECT_EQ(removed.err, kOneKept + "prune: 3 paths, 2 bytes removed\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / folder)));
}

}  // namespace
}  // namespace pak
