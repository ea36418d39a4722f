// Shards and links stored in a folder: created, kept untouched when right, replaced by a rename
// when anything else stands there, never written through.
#include "store/store.hpp"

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

struct Mode {
  StoreMode mode;
  const char* what;
};
const Mode kModes[] = {
    {{.look_first = false, .check_contents = false}, "create first"},
    {{.look_first = true, .check_contents = false}, "look first"},
    {{.look_first = false, .check_contents = true}, "create first, check contents"},
    {{.look_first = true, .check_contents = true}, "look first, check contents"},
};

TEST(StoreFileAt, CreatesKeepsUntouchedAndReplacesWithoutWritingThrough) {
  for (const auto& [mode, what] : kModes) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(store_file_at(*d, "s.bin", bytes_of("abc"), mode), StoreOutcome::Created);
    EXPECT_EQ(test::read_file(dir / "s.bin"), "abc");

    // A right file is left exactly as it is: same inode, same modification time, even when
    // nobody may write it.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "s.bin").c_str(), old_times, 0), 0);
    ASSERT_EQ(::chmod((dir / "s.bin").c_str(), 0444), 0);
    struct stat before;
    ASSERT_EQ(::stat((dir / "s.bin").c_str(), &before), 0);
    EXPECT_EQ(store_file_at(*d, "s.bin", bytes_of("abc"), mode), StoreOutcome::Kept);
    struct stat kept;
    ASSERT_EQ(::stat((dir / "s.bin").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_EQ(kept.st_mtim.tv_sec, 1000);

    // Another size is replaced; the same size with other bytes only when contents are checked.
    EXPECT_EQ(store_file_at(*d, "s.bin", bytes_of("abcdef"), mode), StoreOutcome::Replaced);
    EXPECT_EQ(test::read_file(dir / "s.bin"), "abcdef");
    EXPECT_EQ(store_file_at(*d, "s.bin", bytes_of("abcdeg"), mode),
              mode.check_contents ? StoreOutcome::Replaced : StoreOutcome::Kept);
    EXPECT_EQ(test::read_file(dir / "s.bin"), mode.check_contents ? "abcdeg" : "abcdef");

    // A link (to a file outside, or dangling) is replaced by a file; its target is not touched
    // or created.
    test::write_file(dir / "outside", "xyz");
    fs::create_symlink(dir / "outside", dir / "l.bin");
    EXPECT_EQ(store_file_at(*d, "l.bin", bytes_of("xyz"), mode), StoreOutcome::Replaced);
    EXPECT_FALSE(fs::is_symlink(dir / "l.bin"));
    EXPECT_EQ(test::read_file(dir / "l.bin"), "xyz");
    fs::create_symlink(dir / "nowhere", dir / "dangling.bin");
    EXPECT_EQ(store_file_at(*d, "dangling.bin", bytes_of("new"), mode), StoreOutcome::Replaced);
    EXPECT_EQ(test::read_file(dir / "dangling.bin"), "new");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(test::read_file(dir / "outside"), "xyz");
    ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);

    // A FIFO, with or without a reader, is replaced at once; an empty one is no empty file.
    ASSERT_EQ(::mkfifo((dir / "f.bin").c_str(), 0644), 0);
    const int reader = ::open((dir / "f.bin").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(store_file_at(*d, "f.bin", bytes_of("q"), mode), StoreOutcome::Replaced);
    char sink[8];
    EXPECT_EQ(::read(reader, sink, sizeof sink), 0);  // nothing went into the pipe
    ::close(reader);
    ASSERT_EQ(::mkfifo((dir / "e.bin").c_str(), 0644), 0);
    EXPECT_EQ(store_file_at(*d, "e.bin", bytes_of(""), mode), StoreOutcome::Replaced);
    EXPECT_TRUE(fs::is_regular_file(dir / "e.bin"));

    // A folder stays an error.
    fs::create_directory(dir / "d.bin");
    EXPECT_EQ(store_file_at(*d, "d.bin", bytes_of("q"), mode).error().to_string(),
              "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"d.bin", "dangling.bin", "e.bin", "f.bin", "l.bin",
                                        "outside", "s.bin"}));
  }
}

TEST(StoreFileAt, CheckedContentsKeepOnlyAnExactMatch) {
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
  for (bool look_first : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (look_first ? ", look first" : ", create first"));
      test::TempDir dir;
      auto d = DirFd::open(dir.path());
      ASSERT_TRUE(d.has_value());
      test::write_file(dir / "s.bin", c.existing);
      EXPECT_EQ(store_file_at(*d, "s.bin", bytes_of(c.wanted),
                              {.look_first = look_first, .check_contents = true}),
                c.kept ? StoreOutcome::Kept : StoreOutcome::Replaced);
      EXPECT_EQ(test::read_file(dir / "s.bin"), c.wanted);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.bin"});
    }
}

TEST(StoreFileAt, AFailedWriteLeavesNoPartialFile) {
  const std::string big(4096, 'b');
  for (const auto& [mode, what] : kModes) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    test::write_file(dir / "old.bin", "short");
    test::with_file_size_limit(1024, [&] {
      // A new file, and a replacement of one of another size.
      for (const char* name : {"new.bin", "old.bin"}) {
        auto r = store_file_at(*d, name, bytes_of(big), mode);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().to_string(), "File too large (os error 27)");
      }
    });
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.bin"});
    EXPECT_EQ(test::read_file(dir / "old.bin"), "short");
  }
}

TEST(StoreSymlinkAt, CreatesKeepsAndReplacesReportingTheFailingRemoval) {
  for (bool look_first : {false, true}) {
    SCOPED_TRACE(look_first ? "look first" : "create first");
    test::TempDir dir;
    auto d = DirFd::open(dir.path());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(store_symlink_at(*d, "new", "../ab/abc.bin", look_first), StoreOutcome::Created);
    EXPECT_EQ(fs::read_symlink(dir / "new"), "../ab/abc.bin");
    EXPECT_EQ(store_symlink_at(*d, "new", "../ab/abc.bin", look_first), StoreOutcome::Kept);
    EXPECT_EQ(store_symlink_at(*d, "new", "../cd/cde.bin", look_first), StoreOutcome::Replaced);
    EXPECT_EQ(fs::read_symlink(dir / "new"), "../cd/cde.bin");
    // A longer existing target that begins with the wanted one is not a match.
    EXPECT_EQ(store_symlink_at(*d, "new", "../cd/cd", look_first), StoreOutcome::Replaced);
    EXPECT_EQ(fs::read_symlink(dir / "new"), "../cd/cd");
    test::write_file(dir / "file", "x");
    EXPECT_EQ(store_symlink_at(*d, "file", "t", look_first), StoreOutcome::Replaced);
    EXPECT_EQ(fs::read_symlink(dir / "file"), "t");
    // A folder in the way: its removal is what fails.
    fs::create_directory(dir / "dir");
    EXPECT_EQ(store_symlink_at(*d, "dir", "t", look_first).error().to_string(),
              "Is a directory (os error 21)");
  }
}

}  // namespace
}  // namespace pak
