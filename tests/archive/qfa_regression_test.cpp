// Inputs the fuzzer found, kept with the exact outcome they must have.
#include <gtest/gtest.h>

#include "archive/qfa_reader.hpp"

namespace pak {
namespace {

std::filesystem::path regression(const char* name) {
  return std::filesystem::path(PAK_SOURCE_DIR) / "tests/regressions/qfa" / name;
}

// A compressed entry of 300 bytes whose frame asks for a window of about 97 MB: the window is
// refused (nothing of that size is allocated) and the entry reports a failed recovery, while the
// other entries of the archive still read.
TEST(QfaRegression, HugeZstdWindowIsRefusedNotAllocated) {
  auto reader = QfaReader::open(regression("huge-zstd-window.qfa"));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto bad = reader->get_file_in_namespace("eor/cell", 0xA9B4FFFE);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Failed to recover compressed file A9B4FFFE");
  auto plain = reader->get_file_in_namespace("eor/portal", 0x02000001);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 40u);
}

}  // namespace
}  // namespace pak
