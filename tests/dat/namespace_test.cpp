// Namespace validation and order, DatError texts, and exact positioned reads.
#include <gtest/gtest.h>

#include <set>

#include "dat/dat_error.hpp"
#include "dat/file_io.hpp"
#include "dat/namespace.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

std::string make_error(std::string_view label) {
  auto r = ResourceNamespace::make(label);
  return r ? "" : r.error().to_string();
}

TEST(ResourceNamespace, MakeChecksInOrder) {
  const std::string b32(32, 'a');
  const std::string b33(33, 'a');
  std::string nul5("eo\0rx", 5);
  std::string nul40(40, 'b');
  nul40[3] = '\0';
  const std::pair<std::string, std::string> cases[] = {
      {"eor/portal", ""},
      {b32, ""},
      {"", "Invalid namespace: namespace label cannot be empty"},
      {b33, "Invalid namespace: namespace label '" + b33 + "' exceeds 32 bytes"},
      {nul5, "Invalid namespace: namespace label '" + nul5 + "' contains a NUL byte"},
      {nul40, "Invalid namespace: namespace label '" + nul40 + "' exceeds 32 bytes"},
      {"\xFF",
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence "
       "of 1 bytes from index 0"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(make_error(label), expected) << label;
  EXPECT_EQ(ResourceNamespace::make(b32)->as_str(), b32);
}

TEST(ResourceNamespace, FromBytesChecksPaddingEmptinessAndUtf8) {
  auto bytes_of = [](std::string_view s) {
    std::array<std::uint8_t, 32> b{};
    std::memcpy(b.data(), s.data(), s.size());
    return b;
  };
  auto err = [](const std::array<std::uint8_t, 32>& b) {
    auto r = ResourceNamespace::from_bytes(b);
    return r ? std::string(r->as_str()) : r.error().to_string();
  };
  EXPECT_EQ(err(bytes_of("")), "Invalid namespace: namespace label cannot be empty");
  EXPECT_EQ(
      err(bytes_of(std::string_view("eor\0x", 5))),
      "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data");
  EXPECT_EQ(err(bytes_of(std::string(32, 'Z'))), std::string(32, 'Z'));
  EXPECT_EQ(err(bytes_of("\xFF"
                         "abc")),
            "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 "
            "bytes from index 0");
  EXPECT_EQ(err(bytes_of("eor/\xE0\xA0")),
            "Invalid namespace: namespace bytes are not valid UTF-8: incomplete utf-8 byte "
            "sequence from index 4");
}

TEST(ResourceNamespace, OrdersByteWiseWithPrefixesFirst) {
  std::set<ResourceNamespace> sorted;
  for (auto label : {"eor/portal", "eor/local", "eor", "eor/cell"})
    sorted.insert(*ResourceNamespace::make(label));
  std::vector<std::string_view> order;
  for (const auto& ns : sorted) order.push_back(ns.as_str());
  EXPECT_EQ(order, (std::vector<std::string_view>{"eor", "eor/cell", "eor/local", "eor/portal"}));
  EXPECT_EQ(*ResourceNamespace::make("eor"), *ResourceNamespace::make("eor"));
  EXPECT_EQ(std::hash<ResourceNamespace>{}(*ResourceNamespace::make("a")),
            std::hash<ResourceNamespace>{}(*ResourceNamespace::make("a")));
}

TEST(DatError, DisplayAndDebugTexts) {
  EXPECT_EQ(DatError::not_found(0x2B).to_string(), "File ID 0000002B not found in provider");
  EXPECT_EQ(DatError::not_found(0xFFFFFFFF).to_string(), "File ID FFFFFFFF not found in provider");
  EXPECT_EQ(DatError::duplicate_namespaced_id("eor/cell", 0x0E000002).to_string(),
            "Duplicate namespaced file eor/cell:0E000002 detected");
  EXPECT_EQ(DatError::unsupported_version(7).to_string(), "Unsupported version: 7");
  EXPECT_EQ(DatError::decompression_failed(0x01000A2B).to_string(),
            "Failed to recover compressed file 01000A2B");
  EXPECT_EQ(DatError(IoError::unexpected_eof()).to_string(),
            "IO error: failed to fill whole buffer");
  EXPECT_EQ(
      DatError::path_error("/nope/\xFF.dat", IoError::from_errno(ENOENT)).to_string(),
      "Failed to open file at /nope/\xEF\xBF\xBD.dat: No such file or directory (os error 2)");
  EXPECT_EQ(DatError::not_found(43).debug(), "NotFound(43)");
  EXPECT_EQ(DatError::duplicate_namespaced_id("eor", 5).debug(),
            "DuplicateNamespacedId { namespace: \"eor\", file_id: 5 }");
  EXPECT_EQ(DatError::corruption("loop").debug(), "Corruption(\"loop\")");
}

TEST(ReadFile, ExactPositionedReads) {
  test::TempDir dir;
  test::write_file(dir / "ten", "0123456789");
  auto f = ReadFile::open(dir / "ten");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->len_compat().value(), 10u);
  std::array<std::uint8_t, 24> big{};
  auto r = f->read_exact_at_compat(big, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
  std::array<std::uint8_t, 4> small{};
  ASSERT_TRUE(f->read_exact_at_compat(small, 6).has_value());
  EXPECT_EQ(std::string(small.begin(), small.end()), "6789");
  EXPECT_TRUE(f->read_exact_at_compat(std::span<std::uint8_t>(), 100).has_value());
  auto missing = ReadFile::open(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pak
