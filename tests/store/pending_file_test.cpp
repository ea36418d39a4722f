// Temporary files and replacement by rename, with a backup kept on request.
#include "store/pending_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "store/output_layout.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

using test::names_in;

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
