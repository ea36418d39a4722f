// The file-system helpers of the bake: directory creation, shard and link stores, publishing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/fd_io.hpp"
#include "support/temp_dir.hpp"
#include "tool/fs_util.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes as unsigned bytes without copying. The span is valid only while the
// string lives, which holds for the literals and locals passed below.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Works like mkdir -p: a directory that already exists, or a link to one, is success. A regular
// file at the path gives EEXIST, and a path below a file gives ENOTDIR.
TEST(CreateDirAll, CreatesParentsAcceptsDirsAndLinksRejectsFiles) {
  test::TempDir dir;
  ASSERT_TRUE(create_dir_all(dir / "a/b/c").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_dir_all(dir / "a/b").has_value());
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(create_dir_all(dir / "link").has_value());
  test::write_file(dir / "file", "x");
  auto r = create_dir_all(dir / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "File exists (os error 17)");
  auto below = create_dir_all(dir / "file/sub");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().to_string(), "Not a directory (os error 20)");
}

// store_file_at returns true when the file already held exactly these bytes and was kept, and
// false when it wrote them. Errors come back as an error value.
TEST(StoreFileAt, KeepsIdenticalFilesAndRewritesEverythingElse) {
  // Both ways of going about it (create first, or look first on a re-run) give the same results.
  for (bool probe_first : {false, true}) {
    SCOPED_TRACE(probe_first ? "look first" : "create first");
    test::TempDir dir;
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(store_file_at(*d, "s.bin", as_bytes("abc"), probe_first), false);
    EXPECT_EQ(test::read_file(dir / "s.bin"), "abc");

    struct stat before;
    ASSERT_EQ(::stat((dir / "s.bin").c_str(), &before), 0);
    // Sets both the access and modification times to 1000 seconds, so the check below can tell
    // whether keeping the file refreshed them.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "s.bin").c_str(), old_times, 0), 0);
    EXPECT_EQ(store_file_at(*d, "s.bin", as_bytes("abc"), probe_first), true);
    struct stat kept;
    ASSERT_EQ(::stat((dir / "s.bin").c_str(), &kept), 0);
    // Same inode: the matching file was left in place, not replaced by a new file.
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_GT(kept.st_mtim.tv_sec, 1000);  // refreshed as a rewrite would

    // Same size, other bytes; other size: rewritten.
    EXPECT_EQ(store_file_at(*d, "s.bin", as_bytes("abd"), probe_first), false);
    EXPECT_EQ(test::read_file(dir / "s.bin"), "abd");
    EXPECT_EQ(store_file_at(*d, "s.bin", as_bytes("abcdef"), probe_first), false);
    EXPECT_EQ(test::read_file(dir / "s.bin"), "abcdef");
    // A link standing there is written through, like any create-or-truncate.
    test::write_file(dir / "other", "xyz");
    // The link's relative target "other" resolves inside dir, so writing l.bin changes the file
    // other.
    fs::create_symlink("other", dir / "l.bin");
    EXPECT_EQ(store_file_at(*d, "l.bin", as_bytes("new"), probe_first), false);
    EXPECT_EQ(test::read_file(dir / "other"), "new");
    fs::create_directory(dir / "d.bin");
    // A directory at the name is an error, not something to replace.
    EXPECT_EQ(store_file_at(*d, "d.bin", as_bytes("q"), probe_first).error().to_string(),
              "Is a directory (os error 21)");
    // A FIFO fails at once instead of waiting for a reader.
    ASSERT_EQ(::mkfifo((dir / "f.bin").c_str(), 0644), 0);
    EXPECT_EQ(store_file_at(*d, "f.bin", as_bytes("q"), probe_first).error().to_string(),
              "No such device or address (os error 6)");
  }
}

TEST(StoreFileAt, KeepsOnlyAnExactMatch) {
  // The comparison reads in chunks of 1 MiB and asks for one byte past the end.
  const std::string mib(std::size_t{1} << 20, 'm');
  struct Case {
    const char* what;
    std::string existing, wanted;
    bool kept;
  };
  const Case cases[] = {
      {"equal", "abc", "abc", true},
      {"existing longer, beginning with the wanted bytes", "abcdef", "abc", false},
      {"existing shorter", "ab", "abc", false},
      {"both empty", "", "", true},
      {"existing empty", "", "abc", false},
      {"wanted empty", "abc", "", false},
      {"exactly one chunk", mib, mib, true},
      {"one chunk and one byte", mib + "x", mib + "x", true},
      {"existing one byte past a chunk", mib + "x", mib, false},
      {"last byte of a second chunk differs", mib + "xy", mib + "xz", false},
  };
  // Each case gets a fresh folder in both modes, 20 runs in all.
  for (bool probe_first : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (probe_first ? ", look first" : ", create first"));
      test::TempDir dir;
      auto d = DirFd::open(dir.path());
      ASSERT_TRUE(d.has_value());
      test::write_file(dir / "s.bin", c.existing);
      // Whether the file was kept or rewritten, it must end up holding exactly the wanted bytes.
      EXPECT_EQ(store_file_at(*d, "s.bin", as_bytes(c.wanted), probe_first), c.kept);
      EXPECT_EQ(test::read_file(dir / "s.bin"), c.wanted);
    }
}

// A FIFO with no writer reads as zero bytes, just like an empty file. Matching on content alone
// would wrongly keep it, so an error is expected instead.
TEST(StoreFileAt, AnEmptyPipeIsNotAnEmptyFile) {
  for (bool probe_first : {false, true}) {
    SCOPED_TRACE(probe_first ? "look first" : "create first");
    test::TempDir dir;
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(::mkfifo((dir / "f.bin").c_str(), 0644), 0);
    EXPECT_EQ(store_file_at(*d, "f.bin", as_bytes(""), probe_first).error().to_string(),
              "No such device or address (os error 6)");
  }
}

// replace_symlink_at returns true only when a link already points at exactly the wanted target.
// Any other link or regular file is replaced by the new link.
TEST(ReplaceSymlinkAt, ReplacesFilesAndLinksKeepsMatchesFailsOnDirectories) {
  for (bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "look first" : "create first");
    test::TempDir dir;
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(replace_symlink_at(*d, "new", "../ab/abc.bin", probe), false);
    EXPECT_EQ(fs::read_symlink(dir / "new"), "../ab/abc.bin");
    EXPECT_EQ(replace_symlink_at(*d, "new", "../ab/abc.bin", probe), true);
    EXPECT_EQ(replace_symlink_at(*d, "new", "../cd/cde.bin", probe), false);
    EXPECT_EQ(fs::read_symlink(dir / "new"), "../cd/cde.bin");
    // A longer existing target that begins with the wanted one is not a match.
    EXPECT_EQ(replace_symlink_at(*d, "new", "../cd/cd", probe), false);
    EXPECT_EQ(fs::read_symlink(dir / "new"), "../cd/cd");
    test::write_file(dir / "file", "x");
    // A regular file at the name becomes a link to "t".
    EXPECT_EQ(replace_symlink_at(*d, "file", "t", probe), false);
    EXPECT_EQ(fs::read_symlink(dir / "file"), "t");
    fs::create_directory(dir / "dir");
    // A directory at the name cannot be replaced by a link and gives EEXIST.
    EXPECT_EQ(replace_symlink_at(*d, "dir", "t", probe).error().to_string(),
              "File exists (os error 17)");
  }
}

// create_temp hands back the temporary's descriptor in first. The caller writes to it and closes
// it. check_targets is then called before publish moves the temporaries onto their targets.
TEST(PublishSet, RenamesInOrderAndLeavesNoTemporaryFiles) {
  test::TempDir dir;
  {
    PublishSet set;
    auto a = set.create_temp(dir / "a.json");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(write_all_fd(a->first, as_bytes("new")).has_value());
    ::close(a->first);
    // The target is created after its temporary, so publish must replace a file that is already
    // there.
    test::write_file(dir / "a.json", "old");
    ASSERT_TRUE(set.check_targets().has_value());
    ASSERT_TRUE(set.publish().has_value());
  }
  EXPECT_EQ(test::read_file(dir / "a.json"), "new");
  {
    PublishSet set;
    auto b = set.create_temp(dir / "b.qfa");
    ASSERT_TRUE(b.has_value());
    ::close(b->first);
    // A directory now stands where b.qfa would go, so check_targets must refuse before anything is
    // renamed.
    fs::create_directory(dir / "b.qfa");
    auto check = set.check_targets();
    ASSERT_FALSE(check.has_value());
    // The error pairs the refused target path with the system error.
    EXPECT_EQ(check.error().first, dir / "b.qfa");
    EXPECT_EQ(check.error().second.to_string(), "Is a directory (os error 21)");
  }  // not published: the temporary file goes away
  std::vector<std::string> names;
  // Only a.json with its new contents and the directory b.qfa remain: neither set left a temporary
  // file behind.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.qfa"}));
}

}  // namespace
}  // namespace pak
