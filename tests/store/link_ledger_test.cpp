// The link ledger's text: what a bake writes reads back whole, and anything else reads as an
// empty ledger (which vouches for no link) rather than as part of one.

#include "store/link_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pak {
namespace {

CatalogEntry entry(std::uint32_t id, std::uint8_t first) {
  CatalogEntry e;
  e.file_id = id;
  e.digest_prefix[0] = first;
  e.size = 3;
  return e;
}

LinkLedger two_folders() {
  LinkLedger ledger;
  struct stat st {};
  st.st_dev = 2049;
  st.st_ino = 1234567;
  st.st_ctim = timespec{1765000000, 123456789};
  const CatalogEntry a[] = {entry(1, 0xab), entry(7, 0x01)};
  ledger.add("eor-portal", a, st);
  st.st_ino = 99;
  ledger.add("with space", {}, st);
  return ledger;
}

TEST(LinkLedger, ReadsBackWhatItWrites) {
  const auto ledger = two_folders();
  const auto back = LinkLedger::parse(ledger.text());
  ASSERT_EQ(back.folders().size(), 2u);
  const auto* f = back.find("eor-portal");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->links, 2u);
  EXPECT_EQ(f->dev, 2049u);
  EXPECT_EQ(f->ino, 1234567u);
  EXPECT_EQ(f->ctime.tv_sec, 1765000000);
  EXPECT_EQ(f->ctime.tv_nsec, 123456789);
  const CatalogEntry a[] = {entry(1, 0xab), entry(7, 0x01)};
  EXPECT_EQ(f->digest, link_set_digest(a));
  ASSERT_NE(back.find("with space"), nullptr);
  EXPECT_EQ(back.find("with space")->ino, 99u);
  EXPECT_EQ(back.find("eor-cell"), nullptr);
}

// The ledger's bytes are its format: a bake reads the ledger an earlier build wrote, so a change
// here is a change of format, not of style. Header line; then per folder the slug in lower-case
// hex, the link count, the SHA-256 of the links (ids little-endian, digest prefixes), the
// folder's device and inode, and its change time in seconds and nanoseconds, one space apart.
constexpr std::string_view kTwoFoldersText =
    "pak-slicer link ledger 1\n"
    "656f722d706f7274616c 2 531d1cb47a3b8b91133df73de9a14be9c2d461c19914485b1d676810d53a0b51 2049 "
    "1234567 1765000000 123456789\n"
    "77697468207370616365 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 2049 "
    "99 1765000000 123456789\n";

TEST(LinkLedger, WritesItsFormatByteForByte) {
  EXPECT_EQ(two_folders().text(), kTwoFoldersText);
  EXPECT_EQ(LinkLedger().text(), "pak-slicer link ledger 1\n");
  // The fixed bytes read back to the same ledger, and write out the same again.
  const auto back = LinkLedger::parse(kTwoFoldersText);
  ASSERT_EQ(back.folders().size(), 2u);
  EXPECT_EQ(back.folders()[0].slug, "eor-portal");
  EXPECT_EQ(back.folders()[1].slug, "with space");
  EXPECT_EQ(back.text(), kTwoFoldersText);
  // Extreme values keep their exact decimal form: a negative change time before 1970, the
  // largest device, inode and count.
  LinkLedger extremes;
  struct stat st {};
  st.st_dev = static_cast<dev_t>(UINT64_MAX);
  st.st_ino = static_cast<ino_t>(UINT64_MAX);
  st.st_ctim = timespec{-1, 999999999};
  extremes.add("a", {}, st);
  const std::string extreme_text =
      "pak-slicer link ledger 1\n"
      "61 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
      "18446744073709551615 18446744073709551615 -1 999999999\n";
  EXPECT_EQ(extremes.text(), extreme_text);
  EXPECT_EQ(LinkLedger::parse(extreme_text).text(), extreme_text);
}

TEST(LinkLedger, AFolderWithWholeSecondTimesIsNotRecorded) {
  LinkLedger ledger;
  struct stat st {};
  st.st_ino = 5;
  st.st_ctim = timespec{1765000000, 0};  // a file system that keeps whole seconds
  ledger.add("eor-portal", {}, st);
  EXPECT_TRUE(ledger.empty());
  st.st_ctim.tv_nsec = 1;
  ledger.add("eor-portal", {}, st);
  EXPECT_NE(ledger.find("eor-portal"), nullptr);
}

TEST(LinkLedger, TheDigestCoversIdsAndTargetsNotSizes) {
  const CatalogEntry a[] = {entry(1, 0xab), entry(7, 0x01)};
  auto sized = a[1];
  sized.size = 1000;
  const CatalogEntry other_size[] = {a[0], sized};
  const CatalogEntry other_id[] = {a[0], entry(8, 0x01)};
  const CatalogEntry other_target[] = {a[0], entry(7, 0x02)};
  EXPECT_EQ(link_set_digest(a), link_set_digest(other_size));
  EXPECT_NE(link_set_digest(a), link_set_digest(other_id));
  EXPECT_NE(link_set_digest(a), link_set_digest(other_target));
  EXPECT_NE(link_set_digest(a), link_set_digest(std::span(a, 1)));
}

TEST(LinkLedger, AnythingButAWholeLedgerVouchesForNothing) {
  const std::string good = two_folders().text();
  const auto first_line_end = good.find('\n') + 1;
  const auto second_line =
      good.substr(first_line_end, good.find('\n', first_line_end) + 1 - first_line_end);
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),                               // no final newline
      good.substr(0, good.rfind(' ')) + "\n",                        // a field missing
      "pak-slicer link ledger 2" + good.substr(first_line_end - 1),  // another version
      good + "garbage\n",
      good + second_line,                                               // a folder twice
      good + "\n",                                                      // an empty line
      good + "6162 1 " + std::string(64, '0') + " 1 2 3 1000000000\n",  // nanoseconds too large
      good + "6162 1 " + std::string(64, '0') + " 1 2 3  4\n",          // two spaces
      good + "6162 -1 " + std::string(64, '0') + " 1 2 3 4\n",          // a negative count
      good + "6162 1 " + std::string(64, 'G') + " 1 2 3 4\n",           // not hex
      good + "616 1 " + std::string(64, '0') + " 1 2 3 4\n",            // odd hex
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(LinkLedger::parse(text).empty());
  }
}

}  // namespace
}  // namespace pak
