// Root files published as one set, and the recovery of a set that a killed run left half-way:
// each state a kill can leave is built on disk and recovered to all old or all new.
#include "store/publish.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "store/output_layout.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournal = ".journal";

// Every file below `root` with its contents, links as "-> target".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = test::read_file(e.path());
  }
  return out;
}

// The set used below: a.json and m/b.bin exist, c.qfa is new.
struct SetFixture : testing::Test {
  test::TempDir dir;
  DirFd root;
  const std::map<std::string, std::string> old_files = {{"a.json", "old a"}, {"m/b.bin", "old b"}};
  const std::map<std::string, std::string> new_files = {
      {"a.json", "new a"}, {"c.qfa", "new c"}, {"m/b.bin", "new b"}};
  void SetUp() override {
    fs::create_directory(dir / "m");
    for (const auto& [name, text] : old_files) test::write_file(dir / name, text);
    root = *DirFd::open(dir.path());
  }
};

TEST_F(SetFixture, PublishesEveryFileAndLeavesNothingBehind) {
  {
    Journal journal(root, kJournal);
    Publication pub(root, journal);
    for (const char* name : {"c.qfa", "a.json", "m/b.bin"}) {
      auto staged = pub.stage(name);
      ASSERT_TRUE(staged.has_value());
      EXPECT_TRUE(is_leftover_name(staged->name));
      EXPECT_TRUE(fs::exists((dir / name).parent_path() / staged->name));  // beside its file
      ASSERT_TRUE(write_all_fd(staged->fd.get(), bytes_of(new_files.at(name))).has_value());
    }
    ASSERT_TRUE(pub.commit(false).has_value());
    ASSERT_TRUE(pub.finish().has_value());
  }
  EXPECT_EQ(tree(dir.path()), new_files);
}

TEST_F(SetFixture, AFolderAtAFinalPathFailsBeforeAnythingChanges) {
  fs::create_directory(dir / "c.qfa");
  {
    Journal journal(root, kJournal);
    Publication pub(root, journal);
    for (const char* name : {"a.json", "c.qfa"}) {
      auto staged = pub.stage(name);
      ASSERT_TRUE(staged.has_value());
      ASSERT_TRUE(write_all_fd(staged->fd.get(), bytes_of("new")).has_value());
    }
    auto r = pub.commit(false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().index, 1u);
    EXPECT_EQ(r.error().error.to_string(), "Is a directory (os error 21)");
  }  // not published: the temporaries go
  EXPECT_EQ(tree(dir.path()), old_files);
  EXPECT_TRUE(fs::is_directory(dir / "c.qfa"));
}

// Builds what a run killed during publication leaves: the set staged and backed up, the journal
// written (cut to `journal_bytes` when given), the first `renamed` renames done, and the first
// `restored` of those undone again (a run killed while rolling back, which records that first).
struct Killed {
  const char* what;
  std::size_t renamed;
  std::size_t restored = 0;
  std::optional<std::size_t> journal_bytes = std::nullopt;
};

void leave_killed_state(const fs::path& dir, const DirFd& root,
                        const std::map<std::string, std::string>& new_files, const Killed& k) {
  std::vector<Journal::Entry> set;
  for (const auto& [name, text] : new_files) {
    const auto folder = fs::path(name).parent_path().string();
    const auto base = fs::path(name).filename().string();
    const auto in_folder = [&](const std::string& n) {
      return folder.empty() ? n : folder + "/" + n;
    };
    Journal::Entry e{name, in_folder(temp_name(base)), ""};
    test::write_file(dir / e.temp, text);
    if (fs::exists(dir / name)) {
      e.backup = in_folder(backup_name(base));
      fs::create_hard_link(dir / name, dir / e.backup);
    }
    set.push_back(e);
  }
  {
    Journal journal(root, kJournal);
    ASSERT_TRUE(journal.note_temp("s/.x.bin.tmp-1-1").has_value());
    ASSERT_TRUE(journal.record_set(set).has_value());
    if (k.restored > 0) {
      ASSERT_TRUE(journal.record_roll_back(false).has_value());
    }
    journal.keep();
  }
  if (k.journal_bytes) fs::resize_file(dir / kJournal, *k.journal_bytes);
  for (std::size_t i = 0; i < k.renamed; ++i)
    fs::rename(dir / set[i].temp, dir / set[i].final_path);
  for (std::size_t i = 0; i < k.restored; ++i) {
    if (set[i].backup.empty())
      fs::remove(dir / set[i].final_path);
    else
      fs::rename(dir / set[i].backup, dir / set[i].final_path);
  }
}

TEST_F(SetFixture, RecoveryAfterAKillLeavesAllOldOrAllNew) {
  // The journal's length when the set's last entry is cut short.
  std::size_t whole_journal = 0;
  {
    test::TempDir probe;
    fs::create_directory(probe / "m");
    for (const auto& [name, text] : old_files) test::write_file(probe / name, text);
    auto probe_root = *DirFd::open(probe.path());
    leave_killed_state(probe.path(), probe_root, new_files, {"probe", 0});
    whole_journal = fs::file_size(probe / kJournal);
  }
  const Killed cases[] = {
      {"journal complete, nothing renamed", 0},
      {"one renamed", 1},
      {"two renamed", 2},
      {"all renamed, journal not yet removed", 3},
      {"two renamed, one restored by an undo that was killed", 2, 1},
      {"all renamed, all restored", 3, 3},
      {"journal cut before its end mark", 0, 0, whole_journal - 2},
      {"journal cut inside its last entry", 0, 0, whole_journal - 9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    test::TempDir d;
    fs::create_directories(d / "m");
    fs::create_directories(d / "s");
    test::write_file(d / "s/.x.bin.tmp-1-1", "partial shard");
    for (const auto& [name, text] : old_files) test::write_file(d / name, text);
    auto r = *DirFd::open(d.path());
    leave_killed_state(d.path(), r, new_files, k);

    auto recovered = recover_journal(r, kJournal);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    // Every rename done and none undone: the set was published, only its clean-up is left.
    const bool committed = k.renamed == new_files.size() && k.restored == 0;
    const bool forward = (k.renamed == 0 && !k.journal_bytes) || committed;
    EXPECT_EQ(*recovered, committed         ? Recovery::Committed
                          : forward         ? Recovery::RolledForward
                          : k.journal_bytes ? Recovery::Cleaned
                                            : Recovery::RolledBack);
    EXPECT_FALSE(fs::exists(d / kJournal));
    EXPECT_FALSE(fs::exists(d / "s/.x.bin.tmp-1-1"));
    ASSERT_TRUE(remove_leftovers(r).has_value());
    ASSERT_TRUE(remove_leftovers(*r.open_sub("m")).has_value());
    EXPECT_EQ(tree(d.path()), forward ? new_files : old_files);
    // Recovering again finds nothing to do.
    EXPECT_EQ(recover_journal(r, kJournal), Recovery::None);
  }
}

// What recovery does in each state a journal and the temporaries of its set can be in. An undo
// once recorded is always finished: with every temporary still there (killed before it removed
// one), rolling forward would publish a set its run reported as failed; with none left, taking
// the set for committed would keep it published part-way.
TEST(Recovery, PlanFollowsTheJournalAndTheTemporariesLeft) {
  struct Case {
    const char* what;
    bool complete;
    bool rolling_back;
    std::size_t temps_there;  // of three
    Recovery plan;
  };
  const Case cases[] = {
      {"set not recorded completely", false, false, 0, Recovery::Cleaned},
      {"complete, nothing renamed", true, false, 3, Recovery::RolledForward},
      {"complete, some renamed", true, false, 1, Recovery::RolledBack},
      {"complete, every rename done", true, false, 0, Recovery::Committed},
      {"undo recorded, nothing undone", true, true, 3, Recovery::RolledBack},
      {"undo recorded, some temporaries removed", true, true, 1, Recovery::RolledBack},
      {"undo recorded, every temporary removed", true, true, 0, Recovery::RolledBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JournalContents journal;
    journal.set = {{"a.json", ".a.json.tmp-1-1", ".a.json.bak-1-2"},
                   {"c.qfa", ".c.qfa.tmp-1-3", ""},
                   {"m/b.bin", "m/.b.bin.tmp-1-4", "m/.b.bin.bak-1-5"}};
    journal.complete = c.complete;
    journal.rolling_back = c.rolling_back;
    EXPECT_EQ(plan_recovery(journal, c.temps_there), c.plan);
  }
}

// One field of a journal record: a space, the length, a colon, the bytes.
std::string field(std::string_view s) {
  // fmt rather than a chain of +: g++ 12 at -O3 reports a false -Wrestrict for "..." + string.
  return fmt::format(" {}:{}", s.size(), s);
}

TEST(Recovery, ADamagedJournalIsRefusedAndNothingIsRemoved) {
  const std::pair<const char*, std::string> cases[] = {
      {"a path above the root", std::string("T") + field("../.x.bin.tmp-1-1") + "\n"},
      {"an absolute path", std::string("T") + field("/.x.bin.tmp-1-1") + "\n"},
      {"a temporary of another name", std::string("T") + field("a.json") + "\n"},
      {"a backup in another folder", std::string("P") + field("a.json") + field(".a.json.tmp-1-1") +
                                         field("m/.a.json.bak-1-2") + "\nC\n"},
      {"a final path above the root",
       std::string("P") + field("../a.json") + field("../.a.json.tmp-1-1") + field("") + "\nC\n"},
      {"an unknown record", std::string("X") + field("a") + "\n"},
      {"a length that is no number", "T x:a\n"},
      {"a record without its newline before the next",
       std::string("T") + field(".a.json.tmp-1-1") + "T"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    test::TempDir d;
    fs::create_directory(d / "m");
    test::write_file(d / "a.json", "old");
    test::write_file(d / ".a.json.tmp-1-1", "new");
    test::write_file(d / kJournal, text);
    auto r = recover_journal(*DirFd::open(d.path()), kJournal);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("damaged journal: ")) << r.error().to_string();
    EXPECT_EQ(test::read_file(d / "a.json"), "old");
    EXPECT_TRUE(fs::exists(d / ".a.json.tmp-1-1"));
    EXPECT_TRUE(fs::exists(d / kJournal));
  }
}

TEST(RemoveLeftovers, RemovesOnlyTemporaryAndBackupFiles) {
  test::TempDir d;
  for (const char* name : {".a.json.tmp-1-2", ".b.qfa.bak-3-4", "a.json", ".lock", ".x.tmp-1"})
    test::write_file(d / name, "x");
  fs::create_directory(d / ".dir.tmp-1-2");
  auto removed = remove_leftovers(*DirFd::open(d.path()));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".dir.tmp-1-2", ".lock", ".x.tmp-1", "a.json"}));
}

}  // namespace
}  // namespace pak
