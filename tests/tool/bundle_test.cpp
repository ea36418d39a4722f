// The in-memory bundle: its order, last-add-wins, lookups and the source view the walk reads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tool/bundle.hpp"

namespace pak {
namespace {

TEST(BundleMap, OrdersByLabelBytesThenIdAndLastAddWins) {
  BundleMap::Builder b;
  // The result of make is dereferenced unchecked, so every label used here must be one that make
  // accepts.
  auto ns = [](const char* l) { return *ResourceNamespace::make(l); };
  b.add(ns("eor/portal"), 2, {1});
  b.add(ns("eor/cell"), 0xFFFFFFFF, {2});
  b.add(ns("eor"), 7, {3});
  b.add(ns("eor/cell"), 1, {4});
  b.add(ns("eor/portal"), 2, {5});
  BundleMap m = std::move(b).finish();
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  // items() gives a namespace handle per entry, and label() turns it back into its text for the
  // comparison.
  for (const auto& item : m.items()) keys.emplace_back(m.label(item.ns).as_str(), item.file_id);
  // Label bytes first, then the id as an unsigned number: eor/cell:1 precedes eor/cell:0xFFFFFFFF.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::uint32_t>>{
                      {"eor", 7}, {"eor/cell", 1}, {"eor/cell", 0xFFFFFFFF}, {"eor/portal", 2}}));
  const auto found = m.find("eor/portal", 2);
  ASSERT_TRUE(found.has_value());
  // find gives a view of the stored bytes, copied into Bytes so it can be compared with {5}, the
  // last value added.
  EXPECT_EQ(Bytes(found->begin(), found->end()), Bytes{5});

  BundleSource src(m);
  auto got = src.get_file_by_key({"eor/cell", 1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes{4});
  // Case matters in lookups. The message names the key as label:0x plus eight hex digits.
  auto missing = src.get_file_by_key({"EOR/cell", 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Other error: BundleSource: missing EOR/cell:0x00000001");
  EXPECT_EQ(src.get_file_by_key({"eor/portal", 0x0200001A}).error().to_string(),
            "Other error: BundleSource: missing eor/portal:0x0200001A");
}

}  // namespace
}  // namespace pak
