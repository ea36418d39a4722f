// The upload list of a bake (--changes): what a run created or replaced, in an order safe to
// upload, written only by a run that succeeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  const auto text = test::read_file(p);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "last line without a newline";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Every file and link below `root`, relative, without the lock file.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory() || e.is_symlink()) out.insert(e.path().lexically_relative(root).string());
  out.erase(".pak-slicer.lock");  // bookkeeping, never uploaded
  out.erase(".pak-slicer.links");
  return out;
}

// The place of a path in the upload order: shards, links, the copies of the root files stored by
// their contents (`copies`), the generation index, boot.qfa, the catalogs, generations.json,
// manifest.json.
int rank(const std::string& path, bool v2, const std::set<std::string>& copies = {}) {
  if (path == "manifest.json") return 7;
  if (path == "generations.json") return 6;
  if (path.starts_with("manifest/")) return 5;
  if (path == "boot.qfa") return 4;
  if (path.starts_with("generations/")) return 3;
  if (!path.starts_with("shards/")) return 8;  // nothing else may be listed
  if (copies.contains(path)) return 2;
  const auto name = fs::path(path).filename().string();
  return v2 && name.starts_with("0x") ? 1 : 0;
}

struct Changes : testing::Test {
  test::TempDir dir;
  test::Files files = test::tiny_world();
  fs::path out() const { return dir / "out"; }
  const std::map<std::string, std::string> fixed_clock{{"SOURCE_DATE_EPOCH", "1700000000"}};
  test::ProcessResult bake(const fs::path& list, const std::string& version = "2") {
    return test::run_slicer(
        {"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
         (dir / "client_cell_1.dat").string(), "--eor-local",
         (dir / "client_local_English.dat").string(), "--output", out().string(),
         "--manifest-version", version, "--changes", list.string()},
        {}, fixed_clock);
  }
  // A first publication of `first` served by a copy (`served`), then new input for a deploy:
  // one file added, one changed, one boot file changed.
  void serve_first_then_change(const test::Files& first) {
    files = first;
    test::write_dats(files, dir.path());
    fs::remove_all(out());
    fs::remove_all(dir / "served");
    ASSERT_EQ(bake(dir / "first.txt").status, 0);
    fs::copy(out(), dir / "served", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    files[{"eor/portal", 0x0E000099}] = Bytes{'n', 'e', 'w'};
    files.at({"eor/local", 0x21000001}) = Bytes{'c', 'h', 'a', 'n', 'g', 'e', 'd'};
    files.at({"eor/portal", 0x0E000002}) = Bytes{'b', 'o', 'o', 't'};
    test::write_dats(files, dir.path());
  }
  void SetUp() override { test::write_dats(files, dir.path()); }
};

TEST_F(Changes, AFreshBakeListsEveryFileOnceInUploadOrder) {
  for (const char* version : {"2", "1"}) {
    SCOPED_TRACE(version);
    fs::remove_all(out());
    const bool v2 = std::string(version) == "2";
    auto r = bake(dir / "list.txt", version);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(dir / "list.txt");
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), files_below(out()));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    const auto copies = test::generation_copies(out());
    EXPECT_EQ(copies.size(), v2 ? 5u : 0u);  // manifest.json, three catalogs, boot.qfa
    EXPECT_TRUE(
        std::ranges::is_sorted(lines, {}, [&](const auto& p) { return rank(p, v2, copies); }));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "manifest.json");
  }
}

// The list of a re-run holds exactly what an old copy of the folder needs: applied to a copy taken
// before the run, it gives the new folder.
TEST_F(Changes, AReRunListsWhatChangedAndUpdatesACopyToTheNewFolder) {
  ASSERT_EQ(bake(dir / "first.txt").status, 0);
  auto same = bake(dir / "same.txt");
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(test::read_file(dir / "same.txt"), "");  // same input, same clock: nothing changed

  fs::copy(out(), dir / "served", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // A changed file (a new shard, its link and its catalog), a new file, and a damaged shard.
  files[{"eor/portal", 0x0E000099}] = Bytes{'n', 'e', 'w'};
  files.at({"eor/local", 0x21000001}) = Bytes{'c', 'h', 'a', 'n', 'g', 'e', 'd'};
  test::write_dats(files, dir.path());
  fs::path damaged;
  for (const auto& e : fs::recursive_directory_iterator(out() / "shards"))
    if (fs::is_regular_file(fs::symlink_status(e.path())) && fs::file_size(e.path()) > 0)
      damaged = e.path();
  ASSERT_FALSE(damaged.empty());
  test::write_file(damaged, std::string(fs::file_size(damaged) - 1, 'x'));  // cut short
  fs::copy_file(damaged, dir / "served" / damaged.lexically_relative(out()),
                fs::copy_options::overwrite_existing);

  auto r = bake(dir / "second.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(dir / "second.txt");
  const auto copies = test::generation_copies(out());
  EXPECT_TRUE(
      std::ranges::is_sorted(lines, {}, [&](const auto& p) { return rank(p, true, copies); }));
  const std::set<std::string> listed(lines.begin(), lines.end());
  // The manifest names the catalogs, not their digests: its bytes did not change.
  EXPECT_FALSE(listed.contains("manifest.json"));
  EXPECT_TRUE(listed.contains("manifest/eor-local.bin"));
  EXPECT_TRUE(listed.contains("manifest/eor-portal.bin"));
  EXPECT_FALSE(listed.contains("manifest/eor-cell.bin"));  // its bytes did not change
  EXPECT_TRUE(listed.contains("shards/eor-portal/0x0E000099.bin"));
  EXPECT_TRUE(listed.contains("shards/eor-local/0x21000001.bin"));
  EXPECT_TRUE(listed.contains(damaged.lexically_relative(out()).string()));

  // The copy holds the damaged shard too: only the list brings the repaired one.
  for (const auto& path : lines) {
    const auto from = out() / path, to = dir / "served" / path;
    fs::create_directories(to.parent_path());
    fs::remove(to);
    fs::copy(from, to, fs::copy_options::copy_symlinks);
  }
  EXPECT_EQ(test::snapshot(dir / "served"), test::snapshot(out()));
}

TEST_F(Changes, OnlyASuccessfulRunWritesTheList) {
  const auto list = dir / "list.txt";
  test::write_file(list, "previous\n");
  // A run that fails late, at a catalog path taken by a folder.
  ASSERT_EQ(bake(dir / "first.txt").status, 0);
  fs::remove(out() / "manifest/eor-cell.bin");
  fs::create_directory(out() / "manifest/eor-cell.bin");
  auto failed = bake(list);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(test::read_file(list), "previous\n");
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
  fs::remove(out() / "manifest/eor-cell.bin");

  // A list in a folder that does not exist.
  auto missing = bake(dir / "no" / "list.txt");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            fmt::format("Error: Validation(\"write changes list \\\"{}\\\": No such file or "
                        "directory (os error 2)\")\n",
                        (dir / "no" / "list.txt").string()));

  // A folder at the list's path fails the run at its start, not after the work.
  fs::create_directory(dir / "folder");
  fs::remove_all(out());
  auto folder = bake(dir / "folder");
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, fmt::format("Error: Validation(\"write changes list \\\"{}\\\": Is a "
                                    "directory (os error 21)\")\n",
                                    (dir / "folder").string()));
  EXPECT_FALSE(fs::exists(out() / "shards"));

  // A link standing at the list's path is replaced, not written through.
  test::write_file(dir / "elsewhere", "elsewhere\n");
  fs::remove(list);
  fs::create_symlink(dir / "elsewhere", list);
  ASSERT_EQ(bake(list).status, 0);
  EXPECT_FALSE(fs::is_symlink(list));
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "elsewhere\n");
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

// Copies every listed path from the folder to its copy, in the list's order, as an upload would.
void apply(const std::vector<std::string>& lines, const fs::path& from, const fs::path& to) {
  for (const auto& path : lines) {
    const auto src = from / path, dst = to / path;
    fs::create_directories(dst.parent_path());
    fs::remove(dst);
    fs::copy(src, dst, fs::copy_options::copy_symlinks);
  }
}

// A deploy killed anywhere, then repeated: the list of the run that succeeds brings a copy that
// held the last successful publication to the new one, whatever the killed run already wrote.
TEST_F(Changes, ADeployKilledAnywhereIsListedWholeByTheRunThatFinishesIt) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto old_files = files;
  // In the links phase (every new shard written), once the list is in place but before the
  // first rename of the root files, and between two of those renames.
  for (const char* point : {"symlinkat:signal=KILL:when=1", "syncfs:signal=KILL:when=1",
                            "renameat:signal=KILL:when=3"}) {
    SCOPED_TRACE(point);
    serve_first_then_change(old_files);
    auto killed = test::run_slicer(
        {"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
         (dir / "client_cell_1.dat").string(), "--eor-local",
         (dir / "client_local_English.dat").string(), "--output", out().string(), "--changes",
         (dir / "killed.txt").string()},
        {"strace", "-f", "-o", "/dev/null", "-e", std::string("inject=") + point}, fixed_clock);
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;

    auto r = bake(dir / "list.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(dir / "list.txt");
    const auto copies = test::generation_copies(out());
    EXPECT_TRUE(
        std::ranges::is_sorted(lines, {}, [&](const auto& p) { return rank(p, true, copies); }));
    apply(lines, out(), dir / "served");
    auto verify = test::run_slicer({"verify", (dir / "served").string()});
    EXPECT_EQ(verify.status, 0) << verify.out;
    auto served = test::snapshot(dir / "served");
    EXPECT_EQ(served, test::snapshot(out()));
    EXPECT_FALSE(fs::exists(out() / ".pak-slicer.unlisted"));
  }
}

// A deploy killed at any system call from the rename of its list to its end (status 137: its
// list is never applied), then repeated: the repeated run's list brings a copy that held the last
// successful publication to the new one, although the folder already holds the killed run's
// publication. The process's exit call itself is the one point left out: a kill there kills a run
// that had nothing left to do.
TEST_F(Changes, AKillAtAnyCallAfterTheListIsInPlaceLeavesTheNextListWhole) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto old_files = files;
  const std::vector<std::string> deploy = {
      "--eor-portal", (dir / "client_portal.dat").string(),
      "--eor-cell",   (dir / "client_cell_1.dat").string(),
      "--eor-local",  (dir / "client_local_English.dat").string(),
      "--output",     out().string(),
      "--changes",    (dir / "killed.txt").string()};
  // The first publication, served by the copy; then new input for the deploy.
  auto prepare = [&] { serve_first_then_change(old_files); };
  // The calls of an undisturbed deploy from the list's rename on, each as the name strace
  // injects at and its count among the calls of that name.
  prepare();
  const auto log = dir / "trace";
  auto traced = test::run_slicer(deploy, {"strace", "-o", log.string()}, fixed_clock);
  ASSERT_EQ(traced.status, 0) << traced.err;
  const auto calls = test::traced_calls_from(
      test::read_file(log), [](const std::string& name, const std::string& line) {
        return name.starts_with("rename") && line.find("\"killed.txt\"") != std::string::npos;
      });
  ASSERT_GT(calls.size(), 10u) << test::read_file(log);
  for (const auto& [name, n] : calls) {
    const auto point = fmt::format("{}:signal=KILL:when={}", name, n);
    SCOPED_TRACE(point);
    prepare();
    auto killed = test::run_slicer(deploy, {"strace", "-o", "/dev/null", "-e", "inject=" + point},
                                   fixed_clock);
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    auto r = bake(dir / "list.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    apply(lines_of(dir / "list.txt"), out(), dir / "served");
    auto verify = test::run_slicer({"verify", (dir / "served").string()});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(test::snapshot(dir / "served"), test::snapshot(out()));
  }
}

// A list that cannot be put in place fails the run before the root files change.
TEST_F(Changes, AListThatCannotBePutInPlaceLeavesTheRootFilesAsTheyWere) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(bake(dir / "list.txt").status, 0);
  const auto before = test::snapshot(out());
  const auto before_paths = files_below(out());
  const auto before_copies = test::generation_copies(out());
  const auto earlier_list = test::read_file(dir / "list.txt");
  files[{"eor/portal", 0x0E000099}] = Bytes{'n', 'e', 'w'};
  test::write_dats(files, dir.path());
  // No shard is replaced here, and a later time gives a new manifest whose generation index is
  // a new file: the first rename of the run is the list's.
  auto r = test::run_slicer(
      {"--eor-portal", (dir / "client_portal.dat").string(), "--eor-cell",
       (dir / "client_cell_1.dat").string(), "--eor-local",
       (dir / "client_local_English.dat").string(), "--output", out().string(), "--changes",
       (dir / "list.txt").string()},
      {"strace", "-f", "-o", "/dev/null", "-e", "inject=renameat:error=EIO:when=1"},
      {{"SOURCE_DATE_EPOCH", "1700000001"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: Validation(\"write changes list \\\"{}\\\": Input/output "
                               "error (os error 5)\")\n",
                               (dir / "list.txt").string()));
  auto after = test::snapshot(out());
  EXPECT_EQ(after.at("manifest.json"), before.at("manifest.json"));
  EXPECT_EQ(after.at("manifest/eor-portal.bin"), before.at("manifest/eor-portal.bin"));
  EXPECT_EQ(after.at("boot.qfa"), before.at("boot.qfa"));
  EXPECT_EQ(test::read_file(dir / "list.txt"), earlier_list);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
  // The failed run's generation index and manifest copy, which no publication names.
  std::set<std::string> unpublished;
  for (const auto& path : files_below(out()))
    if (path.starts_with("generations/") && !before_paths.contains(path)) {
      const auto hex = fs::path(path).stem().string();
      unpublished.insert({path, "shards/" + hex.substr(0, 2) + "/" + hex + ".bin"});
    }
  EXPECT_EQ(unpublished.size(), 2u);
  // The next run lists everything the copies may lack.
  ASSERT_EQ(bake(dir / "list.txt").status, 0);
  const auto lines = lines_of(dir / "list.txt");
  auto expected = files_below(out());
  for (const auto& path : unpublished) EXPECT_EQ(expected.erase(path), 1u) << path;
  // The first publication's manifest bytes are the new one's (the same clock): its generation
  // is replaced, and a copy only it named is named by nothing now.
  const auto copies = test::generation_copies(out());
  for (const auto& path : before_copies)
    if (!copies.contains(path)) expected.erase(path);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

// Namespace labels may hold any character: a path that could pass for another, or break a line,
// is written in the quoted form verify uses, or as it is between NUL bytes with -z.
TEST_F(Changes, PathsThatCouldBreakALineAreQuotedOrNulSeparated) {
  const std::string label = "x\nmanifest.json\n\"y";
  test::Files odd = {{{label, 0x10}, Bytes{'o', 'd', 'd'}},
                     {{"eor/portal", 0x0E000002}, Bytes{'a'}}};
  test::write_archive(odd, dir / "odd.qfa");
  auto run = [&](const fs::path& list, bool nul) {
    std::vector<std::string> args = {"--input",   (dir / "odd.qfa").string(),
                                     "--output",  out().string(),
                                     "--changes", list.string()};
    if (nul) args.push_back("-z");
    return test::run_slicer(args, {}, fixed_clock);
  };
  auto r = run(dir / "lines.txt", false);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(dir / "lines.txt");
  EXPECT_EQ(std::ranges::count(lines, "manifest.json"), 1);
  EXPECT_EQ(lines.back(), "manifest.json");
  const std::set<std::string> listed(lines.begin(), lines.end());
  EXPECT_TRUE(listed.contains(R"("shards/x\nmanifest.json\n\"y/0x00000010.bin")"));
  EXPECT_TRUE(listed.contains(R"("manifest/x\nmanifest.json\n\"y.bin")"));

  fs::remove_all(out());
  r = run(dir / "nul.txt", true);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto text = test::read_file(dir / "nul.txt");
  std::set<std::string> paths;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    ASSERT_NE(end, std::string::npos) << "a path not ended by NUL";
    paths.insert(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(paths, files_below(out()));
  EXPECT_TRUE(paths.contains("shards/" + label + "/0x00000010.bin"));
}

}  // namespace
}  // namespace pak
