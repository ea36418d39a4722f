// The journal's text: the exact bytes a set is recorded as, and what the parser makes of every
// kind of journal a kill, a power loss or damage can leave.
#include "store/journal_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pak {
namespace {

using namespace std::string_literals;

// Two entries in the order a set records them; the second has no backup, which is written as the
// field "0:" and read back as an empty string.
const std::vector<JournalEntry> kSet = {
    {"manifest.json", ".manifest.json.tmp-7-1", ".manifest.json.bak-7-2"},
    {"manifest/eor-cell.bin", "manifest/.eor-cell.bin.tmp-7-3", ""},
};

// The bytes are fixed: a journal written by one version is recovered by the next.
TEST(JournalFormat, RecordsAreFixedBytes) {
  // A field's length counts bytes: the path here is 24 bytes long, hence "24:".
  EXPECT_EQ(journal_temp_record("shards/ab/.x.bin.tmp-7-4"), "T 24:shards/ab/.x.bin.tmp-7-4\n");
  EXPECT_EQ(journal_roll_back_record(), "R\n");
  const std::string records = journal_set_records(kSet);
  // The checksum's value is not fixed here; its 8 characters are copied from the output itself.
  // The test therefore pins the P records, the count field "1:2" for two entries, and where the
  // checksum sits.
  EXPECT_EQ(records,
            "P 13:manifest.json 22:.manifest.json.tmp-7-1 22:.manifest.json.bak-7-2\n"
            "P 21:manifest/eor-cell.bin 30:manifest/.eor-cell.bin.tmp-7-3 0:\n"
            "C 1:2 8:" +
                records.substr(records.size() - 9, 8) + "\n");
  // The checksum covers the P records: changing one byte of them makes the set incomplete.
  auto parsed = parse_journal(records);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->complete);
  ASSERT_EQ(parsed->set.size(), 2u);
  EXPECT_EQ(parsed->set[1].final_path, "manifest/eor-cell.bin");
  EXPECT_EQ(parsed->set[1].backup, "");
  std::string changed = records;
  // The replacement keeps the field 22 bytes long, so the text still parses and only the checksum
  // disagrees.
  changed.replace(records.find(".manifest.json.tmp-7-1"), 22, ".manifest.json.tmp-7-9");
  parsed = parse_journal(changed);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->complete);
}

// What a kill or a power loss leaves is read as never acted on.
TEST(JournalFormat, WhatAKillOrAPowerLossLeavesIsNotDamage) {
  // Built by the functions under test, so these cases follow whatever bytes they write rather than
  // restating them.
  const std::string set = journal_set_records(kSet);
  const std::string temp = journal_temp_record(".boot.qfa.tmp-7-5");
  struct Case {
    const char* what;
    std::string text;
    std::size_t temps, entries;
    bool complete, rolling_back;
  };
  // Cutting the last 4 bytes takes 3 checksum characters and the newline, which leaves the set
  // incomplete. Dropping only the newline leaves the count and checksum whole, so the set is still
  // complete. Zeros from byte 20 on fall inside the first P record, so no entry survives.
  const Case cases[] = {
      {"empty", "", 0, 0, false, false},
      {"one temporary", temp, 1, 0, false, false},
      {"a record cut short", temp + "T 17:.boot.q", 1, 0, false, false},
      {"a length cut short", temp + "T 1", 1, 0, false, false},
      {"a set", temp + set, 1, 2, true, false},
      {"a set being undone", set + "R\n", 0, 2, true, true},
      {"the end record cut short", set.substr(0, set.size() - 4), 0, 2, false, false},
      {"the end record without its newline", set.substr(0, set.size() - 1), 0, 2, true, false},
      {"a count that does not match", set.substr(0, set.find("C 1:2")) + "C 1:3 8:00000000\n", 0, 2,
       false, false},
      {"a zero tail", temp + std::string(64, '\0'), 1, 0, false, false},
      {"zeros inside the set", set.substr(0, 20) + std::string(40, '\0'), 0, 0, false, false},
      {"an earlier version's bare end record", set.substr(0, set.find("C 1:2")) + "C\n", 0, 2, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // None of these texts is an error; on failure the parser's message is printed.
    const auto r = parse_journal(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->temps.size(), c.temps);
    EXPECT_EQ(r->set.size(), c.entries);
    EXPECT_EQ(r->complete, c.complete);
    // Only the case ending in an "R" record after a whole set expects rolling_back.
    EXPECT_EQ(r->rolling_back, c.rolling_back);
  }
}

// " {len}:{text}", a field of a record.
std::string field(std::string_view text) {
  // For example, field("a.bin") gives " 5:a.bin" and field("") gives " 0:".
  return " " + std::to_string(text.size()) + ":" + std::string(text);
}

TEST(JournalFormat, DamageIsRefusedWithWhatIsWrong) {
  const std::string set = journal_set_records(kSet);
  const std::string temp = ".a.bin.tmp-1-1";
  // In the case with two T records, the first lacks its newline: the "T" at byte 19 is refused and
  // byte 20 is reported. A P record is refused when its temporary lies in another folder than its
  // final path, when its backup is the final path itself, or when its paths climb out with "..".
  const std::pair<std::string, std::string> cases[] = {
      {"X" + field("a") + "\n", "unknown record at byte 0"},
      // A field's problem is reported at the byte after the one refused.
      {"T x:a\n", "malformed record at byte 2"},
      {"T:1:a\n", "malformed record at byte 2"},
      {"T 12345:a\n", "malformed record at byte 6"},
      {"T 4097:" + std::string(4097, 'a') + "\n", "malformed record at byte 7"},
      {"T :a\n", "malformed record at byte 3"},
      {"T" + field("") + "\n", R"("" is not a temporary file name)"},
      {"T" + field("a.bin") + "\n", R"("a.bin" is not a temporary file name)"},
      {"T" + field("../" + temp) + "\n", R"("../.a.bin.tmp-1-1" is not a temporary file name)"},
      {"T" + field("/" + temp) + "\n", R"("/.a.bin.tmp-1-1" is not a temporary file name)"},
      {"T" + field("m//" + temp) + "\n", R"("m//.a.bin.tmp-1-1" is not a temporary file name)"},
      {"T" + field(temp) + "T" + field(temp) + "\n", "malformed record at byte 20"},
      {"C\n", "a set ends twice or empty"},
      {set + "C\n", "a set ends twice or empty"},
      {"R\n", "undoing a set that was not recorded"},
      {set + "P" + field("a.bin") + field(temp) + field("") + "\n", "a set entry after its end"},
      {"P" + field("a.json") + field("m/.a.json.tmp-1-1") + field("") + "\n",
       R"(a set entry for "a.json" names other files)"},
      {"P" + field("a.json") + field(".a.json.tmp-1-1") + field("a.json") + "\n",
       R"(a set entry for "a.json" names other files)"},
      {"P" + field("../a.json") + field("../.a.json.tmp-1-1") + field("") + "\n",
       R"(a set entry for "../a.json" names other files)"},
  };
  // Each damaged text must fail with exactly this message rather than parse as part of a journal.
  for (const auto& [text, error] : cases) {
    const auto r = parse_journal(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace pak
