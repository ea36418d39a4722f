// The folder lock: one exclusive holder that records its process id, shared holders together,
// a link at the lock's name refused.
#include "store/output_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;
using Mode = FolderLock::Mode;

std::optional<long> held_by(const Result<FolderLock, FolderLock::Error>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return std::nullopt;
  const auto* held = std::get_if<FolderLock::Held>(&r.error());
  EXPECT_NE(held, nullptr);
  return held ? held->holder : std::nullopt;
}

TEST(FolderLock, OneExclusiveHolderOrManySharedOnes) {
  test::TempDir dir;
  auto root = *DirFd::open(dir.path());
  {
    auto first = FolderLock::acquire(root, ".lock", Mode::Exclusive);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(test::read_file(dir / ".lock"), std::to_string(::getpid()) + "\n");
    // Each acquire opens the file anew, so a second one conflicts even in the same process.
    EXPECT_EQ(held_by(FolderLock::acquire(root, ".lock", Mode::Exclusive)), ::getpid());
    EXPECT_EQ(held_by(FolderLock::acquire(root, ".lock", Mode::Shared)), ::getpid());
  }
  {
    auto a = FolderLock::acquire(root, ".lock", Mode::Shared);
    auto b = FolderLock::acquire(root, ".lock", Mode::Shared);
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.has_value());
    held_by(FolderLock::acquire(root, ".lock", Mode::Exclusive));
  }
  // Released with its holders; the file stays.
  EXPECT_TRUE(FolderLock::acquire(root, ".lock", Mode::Exclusive).has_value());
  EXPECT_TRUE(fs::exists(dir / ".lock"));
}

TEST(FolderLock, ALinkAtTheLockIsRefused) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", dir / ".lock");
  auto r = FolderLock::acquire(*DirFd::open(dir.path()), ".lock", Mode::Exclusive);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<IoError>(r.error()));
  EXPECT_EQ(std::get<IoError>(r.error()).to_string(),
            "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace pak
