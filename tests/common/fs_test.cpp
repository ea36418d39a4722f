// The platform layer's file helpers: folder creation, leftover names, temporary files and
// replacement by rename, with a backup kept on request.
#include "common/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

using test::names_in;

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

TEST(LeftoverNames, TemporaryAndBackupNamesAreRecognisedAndNothingElse) {
  // The names this layer makes are leftovers; their final names and look-alikes are not.
  for (const auto& made : {temp_name("boot.qfa"), backup_name("manifest.json"), temp_name("x")})
    EXPECT_TRUE(is_leftover_name(made)) << made;
  const std::pair<const char*, bool> cases[] = {
      {".boot.qfa.tmp-123-0", true}, {".eor-portal.bin.bak-1-99", true},
      {".a.tmp-1-2", true},          {"boot.qfa", false},
      {".pak-slicer.lock", false},   {".pak-slicer.journal", false},
      {"boot.qfa.tmp-1-2", false},  // no leading dot
      {"..tmp-1-2", false},         // no final name
      {".a.tmp-1-", false},          {".a.tmp--2", false},
      {".a.tmp-x-2", false},         {".a.old-1-2", false},
      {".a.tmp-1-2.bin", false},     {"0123456789abcdef0123456789abcdef.bin", false},
  };
  for (const auto& [name, leftover] : cases) EXPECT_EQ(is_leftover_name(name), leftover) << name;
}

TEST(ReplaceFileAt, ReplacesWhatStandsThereWithoutWritingThroughIt) {
  test::TempDir dir;
  auto d = DirFd::open(dir.path());
  ASSERT_TRUE(d.has_value());
  test::write_file(dir / "outside", "keep me");
  fs::create_symlink(dir / "outside", dir / "link.bin");
  std::vector<std::string> noted;
  const TempNote note = [&](std::string_view n) {
    noted.emplace_back(n);
    return IoResult<void>{};
  };
  ASSERT_TRUE(replace_file_at(*d, "link.bin", bytes_of("new"), note).has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(test::read_file(dir / "link.bin"), "new");
  EXPECT_EQ(test::read_file(dir / "outside"), "keep me");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_TRUE(is_leftover_name(noted[0])) << noted[0];
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.bin", "outside"}));

  // A note that refuses stops the creation before anything is written.
  const TempNote refuse = [](std::string_view) {
    return IoResult<void>(std::unexpected(IoError::from_errno(EIO)));
  };
  EXPECT_EQ(replace_file_at(*d, "link.bin", bytes_of("other"), refuse).error().to_string(),
            "Input/output error (os error 5)");
  EXPECT_EQ(test::read_file(dir / "link.bin"), "new");
}

TEST(ReplaceFileAt, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir dir;
  auto d = DirFd::open(dir.path());
  ASSERT_TRUE(d.has_value());
  test::write_file(dir / "s.bin", "old");
  const std::string big(4096, 'b');
  test::with_file_size_limit(1024, [&] {
    auto r = replace_file_at(*d, "s.bin", bytes_of(big));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "File too large (os error 27)");
  });
  EXPECT_EQ(test::read_file(dir / "s.bin"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"s.bin"}));
}

// A file put in place with its backup kept: restore() brings back what stood there (a file, a
// link as a link, or nothing), drop_backup() keeps the new file, and a file never put in place
// leaves no temporary.
TEST(PendingFile, KeepsWhatStoodThereUntilRestoredOrDropped) {
  enum class Then { Restore, Drop };
  struct Case {
    const char* what;
    const char* name;  // below the folder
    const char* old;   // the file there before, nullptr: none, "->x": a link to x
    Then then;
    const char* after;  // what stands at `name` after it, as `old`
  };
  const Case cases[] = {
      {"a file, restored", "list.txt", "old", Then::Restore, "old"},
      {"a file, kept new", "list.txt", "old", Then::Drop, "new"},
      {"no file, restored", "list.txt", nullptr, Then::Restore, nullptr},
      {"no file, kept new", "list.txt", nullptr, Then::Drop, "new"},
      {"a link, restored as a link", "list.txt", "->outside", Then::Restore, "->outside"},
      {"in a sub-folder, restored", "sub/list.txt", "old", Then::Restore, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    test::write_file(dir / "outside", "outside");
    const auto at = dir / c.name;
    if (c.old && std::string_view(c.old).starts_with("->"))
      fs::create_symlink(dir / (c.old + 2), at);
    else if (c.old)
      test::write_file(at, c.old);
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    {
      auto file = PendingFile::create(*d, c.name);
      ASSERT_TRUE(file.has_value());
      const auto written = write_all_fd(file->fd(), bytes_of("new"));
      ASSERT_TRUE(file->put_in_place(written, /*sync=*/true, /*keep_backup=*/true).has_value());
      EXPECT_EQ(test::read_file(at), "new");
      EXPECT_EQ(test::read_file(dir / "outside"), "outside");
      if (c.then == Then::Restore)
        file->restore();
      else
        file->drop_backup();
    }
    if (!c.after)
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    else if (std::string_view(c.after).starts_with("->"))
      EXPECT_EQ(fs::read_symlink(at), dir / (c.after + 2));
    else
      EXPECT_EQ(test::read_file(at), c.after);
    EXPECT_EQ(test::read_file(dir / "outside"), "outside");
    for (const auto& folder : {dir.path(), dir / "sub"})
      for (const auto& name : names_in(folder)) EXPECT_FALSE(is_leftover_name(name)) << name;
  }

  // Never put in place: the temporary goes with it, the file there stays.
  test::TempDir dir;
  test::write_file(dir / "list.txt", "old");
  auto d = DirFd::open(dir.path());
  ASSERT_TRUE(d.has_value());
  {
    auto file = PendingFile::create(*d, "list.txt");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_all_fd(file->fd(), bytes_of("new")).has_value());
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"list.txt"}));
  EXPECT_EQ(test::read_file(dir / "list.txt"), "old");
}

}  // namespace
}  // namespace pak
