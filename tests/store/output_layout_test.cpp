// The output folder's names: every name the layout builds parses back to what built it, and
// names a bake does not write (damaged, in another case, of another length) are refused.
#include "store/output_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pak {
namespace {

using Key16 = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;

template <std::size_t N>
std::array<std::uint8_t, N> key_from(std::uint8_t first, std::uint8_t step) {
  std::array<std::uint8_t, N> k;
  for (std::size_t i = 0; i < N; ++i) k[i] = static_cast<std::uint8_t>(first + i * step);
  return k;
}

template <std::size_t N>
std::string shard_name_of(const std::array<std::uint8_t, N>& key) {
  OutputLayout::ShardName<N> name;
  OutputLayout::shard_name(key, name);
  return name.data();
}

std::string link_name_of(std::uint32_t id) {
  OutputLayout::LinkName name;
  OutputLayout::link_name(id, name);
  return name.data();
}

// Each name builder is fed values at the edges of its range, and its parser must give back exactly
// what was fed in; the streamed name in each failure message shows the text that did not parse
// back.
TEST(OutputNames, EveryBuiltNameParsesBackToWhatBuiltIt) {
  // The bytes cover a leading zero digit (0x0a), a letter high digit (0xa0) and the largest byte;
  // 0xab becomes "ab" below, so prefix names are two lower-case hex digits.
  for (const std::uint8_t b : {0x00, 0x0a, 0x7f, 0xa0, 0xff})
    EXPECT_EQ(OutputLayout::parse_prefix_name(OutputLayout::prefix_name(b)), b);
  // key_from<16>(0xf0, 7) runs f0, f7, fe, then 0x105 wraps to 05, so keys cross the byte
  // boundary.
  for (const Key16& k : {Key16{}, key_from<16>(0xf0, 7), key_from<16>(0x01, 0x11)})
    EXPECT_EQ(OutputLayout::parse_shard_name<16>(shard_name_of(k)), k) << shard_name_of(k);
  for (const Key32& k : {Key32{}, key_from<32>(0xff, 3), key_from<32>(0x10, 0x21)})
    EXPECT_EQ(OutputLayout::parse_shard_name<32>(shard_name_of(k)), k) << shard_name_of(k);
  // Zero and 0xFFFFFFFF are the ends of the id range, so every one of the eight hex digits is
  // tested at both extremes.
  for (const std::uint32_t id : {0u, 1u, 0x0E000002u, 0xA9B4FFFFu, 0xFFFFFFFFu})
    EXPECT_EQ(OutputLayout::parse_link_name(link_name_of(id)), id) << link_name_of(id);
  // One- and two-character slugs check that the parser takes a slug of any length, not only long
  // ones.
  for (const std::string_view slug : {"eor-portal", "data-0001999", "x", "ab"})
    EXPECT_EQ(OutputLayout::parse_catalog_name(OutputLayout::catalog_name(slug)), slug);
  for (const std::string_view final_name :
       {"boot.qfa", "manifest.json", "eor-portal.bin", "0x0E000002.bin", "a"}) {
    // Final names with dots, with a link name's shape, or of one character must still parse back
    // to the same kind and final name.
    const std::string temp = temp_name(final_name), backup = backup_name(final_name);
    EXPECT_EQ(parse_side_name(temp), (SideName{SideName::Kind::Temp, final_name})) << temp;
    EXPECT_EQ(parse_side_name(backup), (SideName{SideName::Kind::Backup, final_name})) << backup;
  }
  // Paths are the folder names joined with the names above.
  EXPECT_EQ(OutputLayout::link_path_of_slug("eor-portal", 0x0E000002),
            std::string(OutputLayout::kShardsDir) + "/eor-portal/" + link_name_of(0x0E000002));
  EXPECT_EQ(
      OutputLayout::catalog_path_of_slug("eor-portal"),
      std::string(OutputLayout::kCatalogDir) + "/" + OutputLayout::catalog_name("eor-portal"));
  EXPECT_EQ(OutputLayout::prefix_dir(0xab), std::string(OutputLayout::kShardsDir) + "/ab");
}

// The names here are near misses of real ones, so each parser must check case, length, alphabet
// and suffix, not just the overall shape.
TEST(OutputNames, NamesABakeDoesNotWriteAreRefused) {
  // A 16-byte key gives 32 hex digits plus ".bin" and a 32-byte key gives 64, so v1 and v2 differ
  // only in length; key_from(0xab, 1) starts "abacadae", which the first case replaces with upper
  // case.
  const std::string v2 = shard_name_of(key_from<16>(0xab, 1));
  const std::string v1 = shard_name_of(key_from<32>(0xab, 1));
  const std::string link = link_name_of(0x0E00000A);
  // In order: upper case, too short, too long, not hex, empty, and the link prefix.
  for (const std::string_view bad : {"A0", "0", "abc", "g0", "", "0x"})
    EXPECT_EQ(OutputLayout::parse_prefix_name(bad), std::nullopt) << bad;
  const std::string v2_cases[] = {
      "ABABABAB" + v2.substr(8),   // upper-case hex
      v2.substr(0, 31) + ".bin",   // a digit short
      v2.substr(0, 32) + ".BIN",   // another suffix
      v2.substr(0, 32),            // no suffix
      v2.substr(0, 31) + "g.bin",  // not hex
      v1,                          // the other schema's length
      v2 + ".tmp-1-2",             // a temporary's tail
  };
  for (const auto& bad : v2_cases)
    EXPECT_EQ(OutputLayout::parse_shard_name<16>(bad), std::nullopt) << bad;
  // The 16-byte name must fail the 32-byte parser, and 63 digits must fail it too, so each schema
  // accepts exactly its own length.
  EXPECT_EQ(OutputLayout::parse_shard_name<32>(v2), std::nullopt);
  EXPECT_EQ(OutputLayout::parse_shard_name<32>(v1.substr(1)), std::nullopt);
  const std::string link_cases[] = {
      "0x0e00000a.bin",   // lower-case hex
      "0X0E00000A.bin",   // upper-case prefix
      "0x0E0000A.bin",    // seven digits
      "0x00E00000A.bin",  // nine digits
      "0x0E00000A.BIN",   // another suffix
      "0x0E00000A",       // no suffix
      "0x0E00000G.bin",   // not hex
      "1x0E00000A.bin",   // no prefix
  };
  for (const auto& bad : link_cases)
    EXPECT_EQ(OutputLayout::parse_link_name(bad), std::nullopt) << bad;
  // The well-formed name parses, so the refusals above come from the flaws added to each case and
  // not from a parser that rejects everything.
  EXPECT_EQ(OutputLayout::parse_link_name(link), 0x0E00000Au);
  for (const std::string_view bad : {"eor-portal.BIN", "eor-portal", "eor-portal.bin.tmp-1-2"})
    EXPECT_EQ(OutputLayout::parse_catalog_name(bad), std::nullopt) << bad;
  // Root files and bookkeeping are named exactly.
  for (const std::string_view name : {OutputLayout::kManifestName, OutputLayout::kBootPackName})
    EXPECT_TRUE(OutputLayout::is_root_file(name)) << name;
  for (const std::string_view name : {"manifest.JSON", "boot.qfa.bak", "", "manifest"})
    EXPECT_FALSE(OutputLayout::is_root_file(name)) << name;
  for (const char* name : {OutputLayout::kLockName, OutputLayout::kJournalName,
                           OutputLayout::kLinkLedgerName, OutputLayout::kUnlistedName})
    EXPECT_TRUE(OutputLayout::is_bookkeeping(name)) << name;
  // Look-alikes of bookkeeping names: a bare prefix, one extra character, and no leading dot.
  for (const std::string_view name : {".pak-slicer", ".pak-slicer.lockx", "pak-slicer.lock"})
    EXPECT_FALSE(OutputLayout::is_bookkeeping(name)) << name;
}

TEST(LeftoverNames, TemporaryAndBackupNamesAreRecognisedAndNothingElse) {
  // The names a run makes beside its files are leftovers; their final names and look-alikes are
  // not.
  for (const auto& made : {temp_name("boot.qfa"), backup_name("manifest.json"), temp_name("x")})
    EXPECT_TRUE(is_leftover_name(made)) << made;
  // A leftover is a leading dot, a non-empty final name, ".tmp-" or ".bak-", two non-empty decimal
  // numbers, and nothing after them; each false case breaks one of these parts.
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
  // Bookkeeping files also begin with a dot, but they must not count as leftovers.
  for (const auto& [name, leftover] : cases) EXPECT_EQ(is_leftover_name(name), leftover) << name;
}

}  // namespace
}  // namespace pak
