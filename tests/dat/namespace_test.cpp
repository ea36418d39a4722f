// Namespace validation and order.
#include <gtest/gtest.h>

#include <set>

#include "dat/namespace.hpp"

namespace pak {
namespace {

// Returns an empty string on success, so a case that expects "" means the label was accepted.
std::string make_error(std::string_view label) {
  auto r = ResourceNamespace::make(label);
  return r ? "" : r.error().to_string();
}

// nul40 has both a NUL and 40 bytes but reports the length, so length is checked before NUL. A
// label of exactly 32 bytes is accepted.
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

// from_bytes takes a fixed 32-byte field. Bytes after the first NUL must all be zero, and a full
// 32 bytes with no NUL is accepted.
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
  // The literal is split so that the hex escape ends at FF and "abc" stays as text.
  EXPECT_EQ(err(bytes_of("\xFF"
                         "abc")),
            "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 "
            "bytes from index 0");
  // E0 A0 starts a 3-byte UTF-8 sequence whose last byte is missing, so it is reported as
  // incomplete from index 4.
  EXPECT_EQ(err(bytes_of("eor/\xE0\xA0")),
            "Invalid namespace: namespace bytes are not valid UTF-8: incomplete utf-8 byte "
            "sequence from index 4");
}

// Byte-wise order puts "eor" before every label it prefixes. Equal labels must compare equal and
// hash alike, as std::set and hashed containers need.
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

// Only '/' becomes '-'. Backslashes and existing dashes are left as they are, and an empty label
// gives an empty slug.
TEST(NamespaceSlug, ReplacesEverySlashAndNothingElse) {
  struct Case {
    std::string_view label, slug;
  };
  for (const Case& c : {
           Case{"eor/portal", "eor-portal"},
           Case{"a/b/c", "a-b-c"},
           Case{"a-b", "a-b"},
           Case{"Mixed/Case\\x", "Mixed-Case\\x"},
           Case{"//", "--"},
           Case{"", ""},
       }) {
    EXPECT_EQ(namespace_slug(c.label), c.slug) << c.label;
  }
}

}  // namespace
}  // namespace pak
