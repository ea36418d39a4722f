// Files opened for positioned reads: length and exact reads.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>

#include "dat/file_io.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

// read_exact_at succeeds only when it fills the whole buffer. Reading 24 bytes from a 10-byte file
// fails, 4 bytes at offset 6 end exactly at the file end, and an empty span succeeds even at
// offset 100. These texts lack the "IO error:" prefix that DatError adds.
TEST(ReadFile, ExactPositionedReads) {
  test::TempDir dir;
  test::write_file(dir / "ten", "0123456789");
  auto f = ReadFile::open(dir / "ten");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->length().value(), 10u);
  std::array<std::uint8_t, 24> big{};
  auto r = f->read_exact_at(big, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
  std::array<std::uint8_t, 4> small{};
  ASSERT_TRUE(f->read_exact_at(small, 6).has_value());
  EXPECT_EQ(std::string(small.begin(), small.end()), "6789");
  EXPECT_TRUE(f->read_exact_at(std::span<std::uint8_t>(), 100).has_value());
  auto missing = ReadFile::open(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pak
