// The platform layer's file helpers: folder creation and exact positioned reads.
#include "common/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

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

// A positioned read fills the whole buffer from its offset or fails; a file that ends first is an
// end-of-data error, never a short buffer taken as whole.
TEST(PreadExact, FillsTheBufferFromItsOffsetOrReportsTheEnd) {
  test::TempDir dir;
  test::write_file(dir / "f", "0123456789");
  auto fd = open_at(AT_FDCWD, (dir / "f").c_str(), O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  std::array<std::uint8_t, 4> buf{};
  ASSERT_TRUE(pread_exact(fd->get(), buf, 6).has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "6789");
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);  // the descriptor's position is left alone
  auto past = pread_exact(fd->get(), buf, 7);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is_eof());
  EXPECT_EQ(past.error().to_string(), "failed to fill whole buffer");
  auto closed = pread_exact(-1, buf, 0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code(), EBADF);
}

}  // namespace
}  // namespace pak
