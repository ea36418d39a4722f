// `pak-slicer prune`: what a re-deploy of a changed world leaves behind is listed, removed, and
// verify is clean afterwards; foreign entries stay; the refusals remove nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "manifest/digest.hpp"
#include "store/generations.hpp"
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
    auto r =
        test::run_slicer({"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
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

// The generation numbers a prune's "generations kept" line names.
std::vector<std::uint64_t> kept_numbers(const std::string& out) {
  std::vector<std::uint64_t> numbers;
  const auto at = out.find("prune: generations kept: ");
  if (at == std::string::npos) return numbers;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  const std::regex number(R"((\d+) \()");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), number);
       it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stoull((*it)[1]));
  return numbers;
}

// Four generations, published 4, 3, 2 and 1 hours ago, each with a file of its own.
struct Retention : Prune {
  void SetUp() override {
    const auto now = static_cast<long>(std::time(nullptr));
    auto files = test::tiny_world();
    for (int i = 1; i <= 4; ++i) {
      files[{"eor/portal", 0x0E000099}] = Bytes(static_cast<std::size_t>(i), 'v');
      test::write_dats(files, dir.path());
      auto r =
          test::run_slicer({"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
                            (dir / "client_cell_1.dat").string(), "--eor-local",
                            (dir / "client_local_English.dat").string(), "--output", out.string()},
                           {}, {{"SOURCE_DATE_EPOCH", std::to_string(now - (5 - i) * 3600)}});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(test::generation_numbers(out), (std::vector<std::uint64_t>{4, 3, 2, 1}));
  }
};

// The current generation always, the N newest with --keep, every one younger than the limit with
// --keep-younger-than, whichever keeps more. A forgotten generation's index and what only it
// reached go; every retained one stays whole, and verify finds the folder clean.
TEST_F(Retention, KeepAndTheAgeLimitChooseTheGenerationsRetained) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {{}, {4, 3}},
      {{"--keep", "1"}, {4}},
      {{"--keep", "3"}, {4, 3, 2}},
      {{"--keep", "9"}, {4, 3, 2, 1}},
      {{"--keep", "1", "--keep-younger-than", "150m"}, {4, 3}},
      {{"--keep", "3", "--keep-younger-than", "90m"}, {4, 3, 2}},
      {{"--keep-younger-than", "5h"}, {4, 3, 2, 1}},
      {{"--keep-younger-than", "1d"}, {4, 3, 2, 1}},
  };
  const auto names = [&](const fs::path& root) {
    std::map<std::uint64_t, std::string> index;
    for (std::uint64_t n = 1; n <= 4; ++n) index[n] = test::generation_index_name(root, n);
    return index;
  };
  const auto indexes = names(out);
  const std::string only_first = v2_shard(std::string(1, 'v'));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto copy = dir / "copy";
    fs::remove_all(copy);
    fs::copy(out, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::vector<std::string> args = {"prune", copy.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = test::run_slicer(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kept_numbers(r.out), c.kept) << r.out;
    for (std::uint64_t n = 1; n <= 4; ++n)
      EXPECT_EQ(fs::exists(copy / "generations" / indexes.at(n)),
                std::ranges::count(c.kept, n) == 1)
          << n;
    // The file only generation 1 reached goes with it.
    EXPECT_EQ(fs::exists(copy / only_first), std::ranges::count(c.kept, 1u) == 1);
    EXPECT_EQ(test::generation_problems(copy), "");
    auto v = test::run_slicer({"verify", "--strict", copy.string()});
    EXPECT_EQ(v.status, 0) << v.out;
  }
  // A value that is no count or no duration is a command-line error.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--keep", "0"},
                                                               {"--keep", "x"},
                                                               {"--keep-younger-than", "2"},
                                                               {"--keep-younger-than", "h"},
                                                               {"--keep-younger-than", "-2h"}}) {
    std::vector<std::string> args = {"prune", out.string()};
    args.insert(args.end(), bad.begin(), bad.end());
    auto r = test::run_slicer(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(bad) << r.err;
  }
  EXPECT_EQ(test::generation_numbers(out), (std::vector<std::uint64_t>{4, 3, 2, 1}));
}

// A file that only an older generation reaches is that generation's: missing, it is a warning of
// its own (a player still on it would meet it); prune refuses while a retained generation's
// catalog copy cannot be read (it could reach anything), and goes ahead once it is not retained.
TEST_F(Retention, AnOlderGenerationMissingAFileIsAWarningOfItsOwn) {
  const auto only_first = v2_shard(std::string(1, 'v'));
  fs::remove(out / only_first);
  auto v = test::run_slicer({"verify", out.string()});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("old-generation-incomplete " + only_first + "\n"), std::string::npos)
      << v.out;
  // Generation 3's catalog copy of eor/portal, which no other generation shares.
  const auto index = test::read_file(out / "generations" / test::generation_index_name(out, 3));
  auto parsed = parse_generation_index(index);
  ASSERT_TRUE(parsed.has_value());
  const auto portal = std::ranges::find(parsed->catalogs, "eor/portal", &CatalogCopy::label);
  ASSERT_NE(portal, parsed->catalogs.end());
  fs::remove(out / portal->file.path);
  v = test::run_slicer({"verify", out.string()});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("old-generation-incomplete " + portal->file.path +
                       " generation 3's catalog of \"eor/portal\": missing\n"),
            std::string::npos)
      << v.out;
  auto refused = test::run_slicer({"prune", out.string(), "--keep", "3"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot prune"), std::string::npos) << refused.err;
  auto pruned = test::run_slicer({"prune", out.string(), "--keep", "1"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  auto clean = test::run_slicer({"verify", "--strict", out.string()});
  EXPECT_EQ(clean.status, 0) << clean.out;
}

// A prune killed, or failing, at any system call from its first removal on: every generation it
// retains stays whole (the forgotten one's index goes before anything it reached), so verify
// finds nothing wrong with any generation the folder still holds, and the next prune finishes.
TEST_F(Retention, AKillOrAFailureAnywhereInAPruneLeavesEveryRetainedGenerationWhole) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto pristine = dir / "pristine";
  fs::copy(out, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto restore = [&] {
    fs::remove_all(out);
    fs::copy(pristine, out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  // The calls of an undisturbed prune from its first removal on.
  const auto log = dir / "trace";
  auto traced = test::run_slicer({"prune", out.string()}, {"strace", "-o", log.string()});
  ASSERT_EQ(traced.status, 0) << traced.err;
  ASSERT_NE(traced.out.find("generations/"), std::string::npos) << traced.out;
  const auto calls = test::traced_calls_from(
      test::read_file(log),
      [](const std::string& name, const std::string&) { return name == "unlinkat"; });
  ASSERT_GT(calls.size(), 3u);
  for (const auto& [name, n] : calls)
    for (const char* how : {"signal=KILL", "error=EIO"}) {
      const auto point = fmt::format("{}:{}:when={}", name, how, n);
      SCOPED_TRACE(point);
      restore();
      auto cut = test::run_slicer({"prune", out.string()},
                                  {"strace", "-o", "/dev/null", "-e", "inject=" + point});
      // A failed call may not matter (the close of a folder read), a kill always ends the run.
      if (std::string_view(how) == "signal=KILL") {
        EXPECT_EQ(cut.status, 128 + 9) << cut.out;
      }
      EXPECT_EQ(test::generation_problems(out), "");
      auto v = test::run_slicer({"verify", out.string()});
      EXPECT_EQ(v.status, 0) << v.out;
      std::istringstream findings(v.out);
      for (std::string line; std::getline(findings, line);)
        for (const char* code : {"bad-generations ", "generation-", "old-generation-", "missing-"})
          EXPECT_FALSE(line.starts_with(code)) << line;
      auto again = test::run_slicer({"prune", out.string()});
      EXPECT_EQ(again.status, 0) << again.err;
      auto clean = test::run_slicer({"verify", "--strict", out.string()});
      EXPECT_EQ(clean.status, 0) << clean.out;
      if (HasFailure()) return;
    }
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
