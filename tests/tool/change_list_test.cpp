// The upload list of a bake (--changes): what a run created or replaced, in an order safe to
// upload, written only by a run that succeeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "bake_fixture.hpp"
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

// The place of a path in the upload order: shards, links, boot.qfa and catalogs, manifest.json.
int rank(const std::string& path, bool v2) {
  if (path == "manifest.json") return 3;
  if (path == "boot.qfa" || path.starts_with("manifest/")) return 2;
  if (!path.starts_with("shards/")) return 4;  // nothing else may be listed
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
    EXPECT_TRUE(std::ranges::is_sorted(lines, {}, [&](const auto& p) { return rank(p, v2); }));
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
  EXPECT_TRUE(std::ranges::is_sorted(lines, {}, [](const auto& p) { return rank(p, true); }));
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

}  // namespace
}  // namespace pak
