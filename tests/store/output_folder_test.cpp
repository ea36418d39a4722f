// The output folder of a bake as one unit: one run at a time, the root files all old or all new
// whatever fails or is killed, and the next run starting clean. Failures and kills are injected
// at real system calls with strace.
#include "store/output_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "manifest/digest.hpp"
#include "store/change_list.hpp"
#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

// The files published together, with their contents (manifest.json's time masked).
std::map<std::string, std::string> root_files(const fs::path& out) {
  auto all = test::snapshot(out);
  std::erase_if(all, [](const auto& kv) {
    return !(kv.first == "boot.qfa" || kv.first == "manifest.json" ||
             (kv.first.starts_with("manifest/") && kv.first.ends_with(".bin")));
  });
  // The ledger is published in the same set: its namespaces and link digests, without the folder
  // identities and times (which differ from folder to folder).
  const auto ledger = out / OutputLayout::kLinkLedgerName;
  if (fs::exists(ledger))
    all[OutputLayout::kLinkLedgerName] =
        std::regex_replace(test::read_file(ledger), std::regex("( [0-9]+){4}\n"), "\n");
  return all;
}

struct OutputFolderTest : testing::Test {
  test::TempDir dir;
  test::Files files = test::tiny_world();
  fs::path in() const { return dir / "in"; }
  fs::path out() const { return dir / "out"; }
  std::vector<std::string> args(const fs::path& output) const {
    return {"--eor-portal", (in() / "client_portal.dat").string(),
            "--eor-cell",   (in() / "client_cell_1.dat").string(),
            "--eor-local",  (in() / "client_local_English.dat").string(),
            "--output",     output.string()};
  }
  // A run that fails right after it has taken, recovered and cleaned the folder: its inputs
  // open (an input that cannot be opened leaves the folder alone), its upload list cannot be
  // created.
  std::vector<std::string> failing_args() const {
    auto a = args(out());
    a.insert(a.end(), {"--changes", (in() / "no-such-folder" / "up.lst").string()});
    return a;
  }
  void SetUp() override {
    fs::create_directory(in());
    test::write_dats(files, in());
  }
  // Changes a file of the boot pack: a new boot.qfa, a new portal catalog, a new manifest.
  void change_input() {
    files[{"eor/portal", 0x0E000002}] = Bytes{'n', 'e', 'w'};
    test::write_dats(files, in());
  }
  // What a clean bake of the current input into a new folder writes.
  std::map<std::string, std::string> clean_bake(const std::string& name) const {
    auto r = test::run_slicer(args(dir / name));
    EXPECT_EQ(r.status, 0) << r.err;
    return test::snapshot(dir / name);
  }
};

// The bake under strace, with `inject` (e.g. "renameat:error=EIO:when=2").
test::ProcessResult run_injected(const std::vector<std::string>& args, const std::string& inject) {
  return test::run_slicer(args, {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + inject});
}

TEST_F(OutputFolderTest, ASecondRunIsRefusedWhileAnotherHoldsTheFolder) {
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  const auto before = test::snapshot(out());
  change_input();
  {
    // Held as a running bake holds it: an exclusive lock and the holder's process id.
    const int fd = ::open((out() / ".pak-slicer.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
    auto r = test::run_slicer(args(out()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pak-slicer: starting (manifest v2)...\n");
    EXPECT_EQ(r.err, fmt::format("Error: Validation(\"output dir \\\"{}\\\" is locked by another "
                                 "run (process {})\")\n",
                                 out().string(), ::getpid()));
    auto v1_args = failing_args();
    v1_args.insert(v1_args.end(), {"--manifest-version", "1"});
    auto v1 = test::run_slicer(v1_args);
    EXPECT_EQ(v1.status, 1);
    EXPECT_TRUE(v1.err.find("is locked by another run") != std::string::npos) << v1.err;
    ::close(fd);
  }
  auto after = test::snapshot(out());
  after[".pak-slicer.lock"] = "<pid>";
  EXPECT_EQ(after, before);
  // Released when its holder closes it: the next run goes ahead.
  auto r = test::run_slicer(args(out()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::snapshot(out()), clean_bake("clean"));
}

TEST_F(OutputFolderTest, ARenameFailingAtEachPositionLeavesTheOldSet) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto o = out().string();
  // The set in the order it is published, and each file's error.
  const std::string io = "Input/output error (os error 5)";
  const std::vector<std::string> errors = {
      fmt::format(R"(Error: QfaWrite("{}/boot.qfa", "IO error: {}"))", o, io),
      fmt::format(R"(Error: Validation("create catalog \"{}/manifest/eor-cell.bin\": {}"))", o, io),
      fmt::format(R"(Error: Validation("create catalog \"{}/manifest/eor-local.bin\": {}"))", o,
                  io),
      fmt::format(R"(Error: Validation("create catalog \"{}/manifest/eor-portal.bin\": {}"))", o,
                  io),
      fmt::format(R"(Error: Validation("write \"{}/.pak-slicer.links\": {}"))", o, io),
      fmt::format(R"(Error: Validation("write \"{}/generations.json\": {}"))", o, io),
      fmt::format(R"(Error: Validation("write \"{}/manifest.json\": {}"))", o, io),
  };
  const auto old_files = test::tiny_world();
  for (std::size_t n = 1; n <= errors.size(); ++n) {
    SCOPED_TRACE(fmt::format("rename {} fails", n));
    files = old_files;
    test::write_dats(files, in());
    fs::remove_all(out());
    ASSERT_EQ(test::run_slicer(args(out())).status, 0);
    const auto before = root_files(out());
    change_input();
    auto r = run_injected(args(out()), fmt::format("renameat:error=EIO:when={}", n));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errors[n - 1] + "\n");
    EXPECT_EQ(root_files(out()), before);
    EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
    // The record still names the first publication, whole.
    EXPECT_EQ(test::generation_problems(out()), "");
    EXPECT_EQ(test::generation_numbers(out()), std::vector<std::uint64_t>{1});
    auto again = test::run_slicer(args(out()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::snapshot(out()), clean_bake(fmt::format("clean-{}", n)));
    EXPECT_EQ(test::generation_problems(out()), "");
    EXPECT_EQ(test::generation_numbers(out()), (std::vector<std::uint64_t>{2, 1}));
  }
}

TEST_F(OutputFolderTest, AKilledRunLeavesAllOldOrAllNewAndTheNextRunCleansUp) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto old_files = test::tiny_world();
  // Points in the publication of a re-run whose root files all change: before the first rename
  // (every temporary ready), between renames, before the last, while backing up, and in the
  // clean-up after the last rename.
  // The journal is written once every backup exists and the file system is flushed (a kill at
  // the flush leaves no set recorded: all old); a set recorded whole with every temporary still
  // there is finished, one whose renames all succeeded is kept, any other is undone. The unlinkat
  // calls of this re-run: the one link whose target changes, the journal once the set is in
  // place, then the backups.
  // The linkat calls: first the copies of the changed root files stored by their contents (boot
  // pack, portal catalog, manifest), then the backups.
  const std::pair<const char*, bool> points[] = {
      {"renameat:signal=KILL:when=1", true},  {"renameat:signal=KILL:when=3", false},
      {"renameat:signal=KILL:when=5", false}, {"renameat:signal=KILL:when=6", false},
      {"linkat:signal=KILL:when=2", false},   {"linkat:signal=KILL:when=5", false},
      {"unlinkat:signal=KILL:when=2", true},  {"unlinkat:signal=KILL:when=4", true},
      {"syncfs:signal=KILL:when=1", false}};
  std::map<std::string, std::string> new_roots, old_roots;
  for (const auto& [point, all_new] : points) {
    SCOPED_TRACE(point);
    files = old_files;
    test::write_dats(files, in());
    fs::remove_all(out());
    ASSERT_EQ(test::run_slicer(args(out())).status, 0);
    old_roots = root_files(out());
    change_input();
    if (new_roots.empty()) {
      clean_bake("clean-new");
      new_roots = root_files(dir / "clean-new");
    }
    auto killed = run_injected(args(out()), point);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;

    // A run that fails right after taking the folder: it has finished or undone the set.
    auto failing = test::run_slicer(failing_args());
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("no-such-folder"), std::string::npos) << failing.err;
    EXPECT_EQ(root_files(out()), all_new ? new_roots : old_roots);
    EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
    // The record of generations moves with the root files.
    EXPECT_EQ(test::generation_problems(out()), "");
    EXPECT_EQ(test::generation_numbers(out()),
              (all_new ? std::vector<std::uint64_t>{2, 1} : std::vector<std::uint64_t>{1}));

    auto again = test::run_slicer(args(out()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::snapshot(out()), clean_bake(std::string("clean-") + point));
    EXPECT_EQ(test::generation_problems(out()), "");
  }
}

TEST_F(OutputFolderTest, AShardTemporaryOfAKilledRunIsFoundThroughTheJournal) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  // A damaged shard (cut short) must be rewritten: killed at the rename of its temporary.
  const auto shard = out() / "shards/ba/ba7816bf8f01cfea414140de5dae2223.bin";
  fs::resize_file(shard, 1);
  auto killed = run_injected(args(out()), "renameat:signal=KILL:when=1");
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(test::temp_files(out()).size(), 2u);  // the shard's temporary and the journal

  auto again = test::run_slicer(args(out()));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
  EXPECT_EQ(test::snapshot(out()), clean_bake("clean"));
}

TEST_F(OutputFolderTest, LeftoversOfKilledRunsAreRemovedAtTheStart) {
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  const auto clean = test::snapshot(out());
  for (const char* name : {".boot.qfa.tmp-1-0", ".manifest.json.tmp-99-3", ".boot.qfa.bak-7-1",
                           "manifest/.eor-portal.bin.tmp-12-2"})
    test::write_file(out() / name, "stale");
  auto r = test::run_slicer(args(out()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::snapshot(out()), clean);
}

// The system calls of a bake that touch the publication, with the paths strace resolves.
std::vector<std::string> publication_calls(const std::vector<std::string>& args,
                                           const fs::path& trace) {
  auto r = test::run_slicer(args, {"strace", "-f", "-y", "-o", trace.string(), "-e",
                                   "trace=fsync,fdatasync,syncfs,sync,renameat,unlinkat,openat"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> calls;
  std::istringstream lines(test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // "PID  call(args) = result": the call and its arguments.
    const auto start = line.find_first_not_of(' ', line.find(' '));
    const auto end = line.rfind(" = ");
    if (start != std::string::npos && end != std::string::npos && end > start)
      calls.push_back(line.substr(start, end - start));
  }
  return calls;
}

std::ptrdiff_t first_index(const std::vector<std::string>& calls, const std::string& pattern) {
  const std::regex re(pattern);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (std::regex_search(calls[i], re)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::ptrdiff_t last_index(const std::vector<std::string>& calls, const std::string& pattern) {
  const std::regex re(pattern);
  for (std::size_t i = calls.size(); i-- > 0;)
    if (std::regex_search(calls[i], re)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST_F(OutputFolderTest, APublicationIsOnTheDiskBeforeItsFirstRenameAndAfterItsLast) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  change_input();
  const auto o = out().string();
  const auto calls = publication_calls(args(out()), dir / "trace");
  const auto first_rename = first_index(calls, R"(^renameat\(.*"boot\.qfa"\))");
  const auto last_rename = first_index(calls, R"(^renameat\(.*"manifest\.json"\))");
  const auto journal_gone = first_index(calls, R"(^unlinkat\(.*"\.pak-slicer\.journal")");
  ASSERT_GE(first_rename, 0);
  ASSERT_GT(last_rename, first_rename);
  ASSERT_GT(journal_gone, last_rename);
  // Before the first rename: the journal and the folder naming it, then the whole file system.
  const auto journal_synced = first_index(calls, R"(^fsync\(\d+</.*/\.pak-slicer\.journal>\))");
  const auto root_synced = first_index(calls, "^fsync\\(\\d+<" + o + ">\\)");
  const auto fs_synced = first_index(calls, "^syncfs\\(\\d+<" + o + ">\\)");
  EXPECT_GE(journal_synced, 0);
  EXPECT_LT(journal_synced, first_rename);
  EXPECT_GT(root_synced, journal_synced);
  EXPECT_LT(root_synced, first_rename);
  EXPECT_GE(fs_synced, 0);
  EXPECT_LT(fs_synced, first_rename);
  // The data first: the journal is created only once the file system is flushed, so that a whole
  // journal never names a temporary whose contents a power loss could take.
  const auto journal_created =
      first_index(calls, R"(^openat\(.*"\.pak-slicer\.journal", O_WRONLY\|O_CREAT)");
  EXPECT_GE(journal_created, 0);
  EXPECT_GT(journal_created, fs_synced);
  EXPECT_GT(journal_synced, fs_synced);
  // After the last rename, before the journal goes: both folders holding renamed files.
  const auto root_after = last_index(calls, "^fsync\\(\\d+<" + o + ">\\)");
  const auto catalogs_after = last_index(calls, "^fsync\\(\\d+<" + o + "/manifest>\\)");
  EXPECT_GT(root_after, last_rename);
  EXPECT_LT(root_after, journal_gone);
  EXPECT_GT(catalogs_after, last_rename);
  EXPECT_LT(catalogs_after, journal_gone);

  // A scratch bake flushes nothing.
  auto scratch = args(out());
  scratch.push_back("--no-sync");
  files[{"eor/portal", 0x0E000002}] = Bytes{'n', 'e', 'w', '2'};
  test::write_dats(files, in());
  for (const auto& call : publication_calls(scratch, dir / "trace-no-sync"))
    EXPECT_FALSE(call.starts_with("fsync") || call.starts_with("syncfs") ||
                 call.starts_with("fdatasync") || call.starts_with("sync("))
        << call;
  clean_bake("clean");
  EXPECT_EQ(root_files(out()), root_files(dir / "clean"));
}

// What a power loss can leave of a journal written before its set was on the disk: nothing, a
// tail of zeros, a set cut short or torn. Its renames never started, so the folder holds the
// previous set, and the next run must not take the journal for a published one or refuse it.
TEST_F(OutputFolderTest, ATornOrEmptyJournalIsASetThatNeverStarted) {
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  const auto clean = test::snapshot(out());
  const std::string entry =
      "P 13:manifest.json 25:.manifest.json.tmp-4242-1 25:.manifest.json.bak-4242-2\n";
  const std::pair<const char*, std::string> journals[] = {
      {"empty", ""},
      {"zeros", std::string(4096, '\0')},
      {"entry cut short", entry.substr(0, 30)},
      {"end cut short", entry + "C 1:1 8:"},
      {"wrong checksum", entry + "C 1:1 8:00000000\n"},
      {"wrong count", entry + "C 1:2 8:00000000\n"},
      {"zeros after the entry", entry + std::string(512, '\0')},
  };
  for (const auto& [what, journal] : journals) {
    SCOPED_TRACE(what);
    test::write_file(out() / ".pak-slicer.journal", journal);
    test::write_file(out() / ".manifest.json.tmp-4242-1", "{\"torn\": true}");
    test::write_file(out() / ".manifest.json.bak-4242-2", "{}");
    // A run that fails after taking the folder still leaves the previous set in place and the
    // folder clean.
    auto failing = test::run_slicer(failing_args());
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("no-such-folder"), std::string::npos) << failing.err;
    EXPECT_EQ(test::snapshot(out()), clean);
    EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
  }
}

TEST_F(OutputFolderTest, ASetWhoseRenamesAllSucceededStaysPublished) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  change_input();
  const auto new_roots = root_files((clean_bake("clean-new"), dir / "clean-new"));
  // The journal cannot be removed once the set is in place (the second unlinkat: the first
  // replaces the one link whose target changes): the run fails, saying so, with the set published.
  auto r = run_injected(args(out()), "unlinkat:error=EIO:when=2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: Validation(\"remove \\\"{}/.pak-slicer.journal\\\": "
                               "Input/output error (os error 5) (the set is published; the next "
                               "run removes it)\")\n",
                               out().string()));
  EXPECT_TRUE(fs::exists(out() / ".pak-slicer.journal"));
  EXPECT_EQ(root_files(out()), new_roots);
  // The next run, even one that fails after taking the folder, keeps the set and removes the
  // journal and every backup.
  auto failing = test::run_slicer(failing_args());
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(root_files(out()), new_roots);
  EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
}

// A shell script run to its end (bounded by `timeout`), for the tests that need a second program
// working in the folder while a bake runs.
test::ProcessResult run_script(const std::string& script) {
  return test::run_process({"timeout", "60", "bash", "-c", script});
}

// The bake, held for two seconds at its first link, in the background of a script; `while_held`
// runs once the bake has reached that point, then the script waits for the bake and prints its
// status last.
std::string held_bake_script(const std::vector<std::string>& bake_args, const fs::path& reached,
                             const std::string& while_held) {
  std::string cmd = "strace -f -o /dev/null -e inject=symlinkat:delay_enter=2000000:when=1 " +
                    test::built_program("src/cli/pak-slicer");
  for (const auto& a : bake_args) cmd += " '" + a + "'";
  return fmt::format(
      "set -u\n{} >/dev/null & bake=$!\n"
      "for i in $(seq 100); do [ -e '{}' ] && break; sleep 0.05; done\n"
      "{}\nwait $bake; echo \"bake $?\"\n",
      cmd, reached.string(), while_held);
}

TEST_F(OutputFolderTest, TheLockHoldsTheFolderNotItsLockFile) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  files[{"eor/portal", 0x0E000077}] = Bytes{'a', 'd', 'd', 'e', 'd'};
  test::write_dats(files, in());
  // Made anew by the run, just before it waits: the sign that it holds the folder.
  fs::remove_all(out() / "shards/eor-portal");
  const auto slicer = test::built_program("src/cli/pak-slicer");
  // While the bake works, someone clears the "stale" lock file; prune and a second bake must
  // still be refused, and the refusal names no process (the new file is nobody's).
  auto r = run_script(held_bake_script(
      args(out()), out() / "shards/eor-portal",
      fmt::format("rm '{0}/.pak-slicer.lock'\n"
                  "'{1}' prune '{0}'; echo \"prune $?\"\n"
                  "'{1}' --eor-portal '{2}/client_portal.dat' --output '{0}' 2>&1; "
                  "echo \"second $?\"",
                  out().string(), slicer, in().string())));
  EXPECT_NE(r.out.find("prune 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("is being written or checked by another run"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("is locked by another run\")\nsecond 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bake 0\n"), std::string::npos) << r.out;
  auto verify = test::run_slicer({"verify", out().string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST_F(OutputFolderTest, AFolderMovedAwayMidRunIsFinishedWhereItWent) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto moved = dir / "out.prev";
  auto r =
      run_script(held_bake_script(args(out()), out() / "shards/eor-cell",
                                  fmt::format("mv '{}' '{}'", out().string(), moved.string())));
  EXPECT_NE(r.out.find("bake 0\n"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(out()));
  auto verify = test::run_slicer({"verify", moved.string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// A link standing where a folder of the output belongs is never followed: the run fails naming
// it, before anything is written through it, and the folder it points at stays as it was.
TEST_F(OutputFolderTest, ALinkWhereAFolderBelongsFailsTheRunUnfollowed) {
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  const auto outside = dir / "outside";
  const std::pair<std::string, std::string> cases[] = {
      {"shards", "create shards dir"},
      {"shards/ba", "create shard prefix dir"},  // holds the shard of "abc"
      {"shards/eor-portal", "create symlink ns dir"},
      {"manifest", "create manifest dir"},
  };
  for (const auto& [folder, what] : cases) {
    SCOPED_TRACE(folder);
    fs::remove_all(out());
    ASSERT_EQ(test::run_slicer(args(out())).status, 0);
    fs::remove_all(outside);
    fs::create_directories(outside);
    test::write_file(outside / "keep", "a user's file");
    // What the folder held, now outside; a link takes its place.
    fs::rename(out() / folder, outside / "moved");
    fs::create_directory_symlink(outside / "moved", out() / folder);
    const auto before = test::snapshot(outside);
    change_input();
    auto r = test::run_slicer(args(out()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("Error: Validation(\"{} \\\"{}/{}\\\": a symbolic link stands "
                                 "where a folder belongs (links in the output folder are never "
                                 "followed)\")\n",
                                 what, out().string(), folder));
    EXPECT_EQ(test::snapshot(outside), before);
    files = test::tiny_world();
    test::write_dats(files, in());
  }
}

// Each root file is also stored by its contents, as a hard link to the file published (no copy),
// or written when the file system refuses the link; either way the index names bytes equal to
// the root file's.
TEST_F(OutputFolderTest, RootFilesAreStoredByTheirContentsAsLinksOrCopies) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  // The five linkat calls of a fresh bake that store copies (boot.qfa, three catalogs,
  // manifest.json); the backups come after them.
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked" : "refused");
    fs::remove_all(out());
    auto r = linked ? test::run_slicer(args(out()))
                    : run_injected(args(out()), "linkat:error=EXDEV:when=1..5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::generation_problems(out()), "");
    const auto copies = test::generation_copies(out());
    ASSERT_EQ(copies.size(), 5u);
    std::set<std::string> roots = {"boot.qfa", "manifest.json", "manifest/eor-cell.bin",
                                   "manifest/eor-local.bin", "manifest/eor-portal.bin"};
    for (const auto& root : roots) {
      const auto path = test::v2_shard(test::read_file(out() / root));
      ASSERT_TRUE(copies.contains(path)) << root;
      struct stat a, b;
      ASSERT_EQ(::lstat((out() / root).c_str(), &a), 0);
      ASSERT_EQ(::lstat((out() / path).c_str(), &b), 0);
      EXPECT_EQ(a.st_ino == b.st_ino, linked) << root;
      EXPECT_EQ(a.st_nlink, linked ? 2u : 1u) << root;
    }
  }
}

// A folder baked by an earlier version (no history, no copies) is adopted by the next run: its
// publication becomes generation 1, read back and stored by its contents, and the run's own is
// generation 2. Root files that do not match each other are not adopted: one warning says why.
TEST_F(OutputFolderTest, AFolderOfTheEarlierLayoutIsAdopted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string warning;  // "" when adopted
  };
  const std::vector<Case> cases = {
      {"whole", [](const fs::path&) {}, ""},
      {"boot pack missing", [](const fs::path& o) { fs::remove(o / "boot.qfa"); },
       "boot.qfa: missing"},
      {"catalog damaged",
       [](const fs::path& o) { test::write_file(o / "manifest/eor-cell.bin", "damaged"); },
       "manifest/eor-cell.bin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files = test::tiny_world();
    test::write_dats(files, in());
    fs::remove_all(out());
    ASSERT_EQ(test::run_slicer(args(out())).status, 0);
    // What an earlier version leaves: the same tree without the history and the copies.
    test::drop_generations(out());
    c.damage(out());
    const auto old_manifest = test::read_file(out() / "manifest.json");
    const auto old_catalog = test::read_file(out() / "manifest/eor-portal.bin");
    fs::copy(out(), dir / "served", fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    change_input();
    auto with_list = args(out());
    with_list.insert(with_list.end(), {"--changes", (dir / "list.txt").string()});
    auto r = test::run_slicer(with_list);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::generation_problems(out()), "");
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(test::generation_numbers(out()), (std::vector<std::uint64_t>{2, 1}));
      // Generation 1's copies hold the earlier publication's bytes.
      EXPECT_EQ(test::read_file(out() / test::v2_shard(old_manifest)), old_manifest);
      EXPECT_EQ(test::read_file(out() / test::v2_shard(old_catalog)), old_catalog);
      EXPECT_TRUE(fs::exists(out() / "generations" /
                             (sha256_hex(std::string_view(old_manifest)).substr(0, 32) + ".json")));
    } else {
      EXPECT_TRUE(r.err.find("is not kept as a generation: " + c.warning) != std::string::npos)
          << r.err;
      EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
      EXPECT_EQ(test::generation_numbers(out()), std::vector<std::uint64_t>{1});
    }
    // The upload list brings a copy of the earlier folder to the new one, generations included.
    std::istringstream lines(test::read_file(dir / "list.txt"));
    for (std::string path; std::getline(lines, path);) {
      const auto from = out() / path, to = dir / "served" / path;
      fs::create_directories(to.parent_path());
      fs::remove(to);
      fs::copy(from, to, fs::copy_options::copy_symlinks);
    }
    EXPECT_EQ(test::generation_problems(dir / "served"), "");
    if (c.warning.empty()) {
      EXPECT_EQ(test::snapshot(dir / "served"), test::snapshot(out()));
    }
    fs::remove_all(dir / "served");
  }
}

// The root files are renamed, and named in the upload list, in the declared publication order,
// whatever order they were staged in; files of one kind keep their staging order.
TEST_F(OutputFolderTest, RenamesAndTheUploadListFollowThePublicationOrder) {
  using enum OutputLayout::Published;
  struct Staged {
    OutputLayout::Published kind;
    const char* path;
  };
  const std::vector<Staged> all = {
      {Manifest, "manifest.json"}, {History, "generations.json"}, {LinkLedger, ".pak-slicer.links"},
      {Catalog, "manifest/b.bin"}, {BootPack, "boot.qfa"},        {Catalog, "manifest/a.bin"}};
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {3, 0, 5, 1, 4, 2}, {2, 5, 1, 3, 0, 4}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    fs::remove_all(out());
    fs::create_directories(out() / "manifest");
    std::vector<std::string> catalogs, expected;
    for (const auto i : order)
      if (all[i].kind == Catalog) catalogs.push_back(all[i].path);
    expected.push_back("boot.qfa");
    expected.insert(expected.end(), catalogs.begin(), catalogs.end());
    expected.insert(expected.end(), {".pak-slicer.links", "generations.json", "manifest.json"});

    OutputFolder folder(out(), /*sync=*/false);
    ASSERT_TRUE(folder.open());
    // Every rename into place, in the order the kernel reports them.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out().c_str(), IN_MOVED_TO), 0);
    ASSERT_GE(::inotify_add_watch(watch, (out() / "manifest").c_str(), IN_MOVED_TO), 0);
    auto list = ChangeList::create(dir / "list.txt", false);
    ASSERT_TRUE(list);
    {
      RootFiles root_files(folder);
      for (const auto i : order)
        ASSERT_TRUE(root_files.stage_bytes(all[i].kind, all[i].path, bytes_of(all[i].path)));
      ASSERT_TRUE(root_files.publish(*list));
    }
    std::vector<std::string> renamed;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        const std::string name = e->name;
        if (!is_leftover_name(name) && name != "list.txt")
          renamed.push_back(name.ends_with(".bin") ? "manifest/" + name : name);
        p += sizeof(inotify_event) + e->len;
      }
    ::close(watch);
    EXPECT_EQ(renamed, expected);
    // The list leaves out the ledger (bookkeeping, never served).
    std::erase(expected, ".pak-slicer.links");
    std::vector<std::string> listed;
    std::istringstream lines(test::read_file(dir / "list.txt"));
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    EXPECT_EQ(listed, expected);
  }
}

// The boot pack's temporary is written and read back through the descriptor that created it:
// nothing put at its name meanwhile is ever opened for writing.
TEST_F(OutputFolderTest, TheBootPackIsNeverReopenedByName) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  auto r = test::run_slicer(args(out()), {"strace", "-f", "-o", (dir / "trace").string(), "-e",
                                          "trace=openat,open,creat,truncate"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(test::read_file(dir / "trace"));
  int opens = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(".boot.qfa.tmp-") == std::string::npos) continue;
    ++opens;
    EXPECT_NE(line.find("O_EXCL"), std::string::npos) << line;
    EXPECT_EQ(line.find("O_TRUNC"), std::string::npos) << line;
  }
  EXPECT_EQ(opens, 1);
}

// A run that finishes a killed run's set flushes the temporaries before it renames the first of
// them: the killed run may have written them without flushing (--no-sync), and a power loss after
// the rename must not leave a published name over contents that never reached the disk.
TEST_F(OutputFolderTest, RecoveryFlushesTheTemporariesBeforeItPublishesThem) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  change_input();
  const auto new_roots = root_files((clean_bake("clean-new"), dir / "clean-new"));
  auto scratch = args(out());
  scratch.push_back("--no-sync");
  auto killed = run_injected(scratch, "renameat:signal=KILL:when=1");
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  const auto calls = publication_calls(args(out()), dir / "trace");
  const auto first_rename = first_index(calls, R"(^renameat\(.*"boot\.qfa"\))");
  const auto flushed = first_index(calls, "^syncfs\\(");
  ASSERT_GE(first_rename, 0);
  EXPECT_GE(flushed, 0);
  EXPECT_LT(flushed, first_rename);
  EXPECT_EQ(root_files(out()), new_roots);
}

// A flush that fails is reported as that flush, with its path: before the renames the run fails
// with the previous set in place; after the last rename (the set is published) the run still
// fails with status 1 and one line, keeping the journal, and the next run removes it and every
// backup.
TEST_F(OutputFolderTest, AFailedFlushNamesItselfAndNeverPassesForSuccess) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto o = out().string();
  struct Case {
    const char* inject;
    std::string error;  // the message inside the error line
    bool published;     // the set is the new one after the failure
  };
  // A re-run without a list flushes the file system, the journal, the root, then after the
  // renames the root and manifest/.
  const Case cases[] = {
      {"syncfs:error=EIO:when=1",
       fmt::format(R"(syncfs \"{}\": Input/output error (os error 5))", o), false},
      {"fsync:error=ENOSPC:when=1",
       fmt::format(R"(fsync \"{}/.pak-slicer.journal\": No space left on device (os error 28))", o),
       false},
      {"fsync:error=EIO:when=2", fmt::format(R"(fsync \"{}\": Input/output error (os error 5))", o),
       false},
      {"fsync:error=EIO:when=3", fmt::format(R"(fsync \"{}\": Input/output error (os error 5))", o),
       true},
      {"fsync:error=EDQUOT:when=4",
       fmt::format(R"(fsync \"{}/manifest\": Disk quota exceeded (os error 122))", o), true},
  };
  const auto old_files = test::tiny_world();
  std::map<std::string, std::string> new_roots;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inject);
    files = old_files;
    test::write_dats(files, in());
    fs::remove_all(out());
    ASSERT_EQ(test::run_slicer(args(out())).status, 0);
    const auto old_roots = root_files(out());
    change_input();
    if (new_roots.empty()) new_roots = root_files((clean_bake("clean-new"), dir / "clean-new"));
    auto r = run_injected(args(out()), c.inject);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Validation(\"" + c.error + "\")\n");
    EXPECT_EQ(root_files(out()), c.published ? new_roots : old_roots);
    EXPECT_EQ(fs::exists(out() / ".pak-slicer.journal"), c.published);
    auto again = test::run_slicer(failing_args());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(root_files(out()), c.published ? new_roots : old_roots);
    EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
  }
}

// A staged root file another program swaps for something else (here the boot pack's temporary
// for a link to a file outside) is never published: the run fails with one line, the previous
// set stays, and nothing outside is touched.
TEST_F(OutputFolderTest, AStagedFileSwappedForALinkFailsTheRunAndPublishesNothing) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  ASSERT_EQ(test::run_slicer(args(out())).status, 0);
  const auto before = root_files(out());
  change_input();  // a new boot pack, and one link to change (the run waits at it)
  const auto victim = dir / "victim";
  test::write_file(victim, "a user's file");
  std::string cmd = "strace -f -o /dev/null -e inject=symlinkat:delay_enter=2000000:when=1 " +
                    test::built_program("src/cli/pak-slicer");
  for (const auto& a : args(out())) cmd += " '" + a + "'";
  auto r = run_script(fmt::format(
      "set -u\n{} >/dev/null 2>'{}/err' & bake=$!\n"
      "for i in $(seq 100); do set -- '{}'/.boot.qfa.tmp-*; [ -e \"$1\" ] && break; sleep 0.05; "
      "done\n"
      "ln -sfn '{}' \"$1\"\nwait $bake; echo \"bake $?\"\n",
      cmd, dir.path().string(), out().string(), victim.string()));
  EXPECT_NE(r.out.find("bake 1\n"), std::string::npos) << r.out << r.err;
  const auto err = test::read_file(dir / "err");
  EXPECT_TRUE(err.starts_with("Error: QfaWrite(\"" + out().string() + "/boot.qfa\"")) << err;
  EXPECT_NE(err.find("is no longer the file this run wrote"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "boot.qfa")));
  EXPECT_EQ(root_files(out()), before);
  EXPECT_EQ(test::read_file(victim), "a user's file");
  EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});
}

// Links another program removes, retargets or adds while the bake writes their folders, at
// several points of the links phase: the ledger the bake publishes never vouches for them, so the
// next run repairs every one and the folder verifies clean.
TEST_F(OutputFolderTest, LinksChangedByAnotherProgramDuringTheLinksPhaseAreRepairedByTheNextRun) {
  if (!test::strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto slicer = test::built_program("src/cli/pak-slicer");
  const std::string wrong = "../00/00000000000000000000000000000000.bin";
  // The bake makes 11 links (3 in eor-cell, 2 in eor-local, 6 in eor-portal), all of them anew
  // here; it waits two seconds before making the n-th.
  for (const int n : {1, 3, 5, 7, 11}) {
    SCOPED_TRACE(fmt::format("held before link {}", n));
    fs::remove_all(out());
    ASSERT_EQ(test::run_slicer(args(out())).status, 0);
    for (const char* ns : {"eor-cell", "eor-local", "eor-portal"})
      fs::remove_all(out() / "shards" / ns);
    std::string cmd = fmt::format(
        "strace -f -o /dev/null -e inject=symlinkat:delay_enter=2000000:when={} {}", n, slicer);
    for (const auto& a : args(out())) cmd += " '" + a + "'";
    // Once n - 1 links stand: in each link folder there is, the first link goes, the second points
    // elsewhere, and a link the portal catalog holds is added with a wrong target if missing.
    auto r = run_script(fmt::format(
        "set -u\n{0} >/dev/null & bake=$!\n"
        "for i in $(seq 100); do [ $(find '{1}/shards' -type l | wc -l) -ge {2} ] && break; "
        "sleep 0.02; done\nsleep 0.3\n"
        "for d in '{1}'/shards/eor-*; do\n"
        "  set -- $(ls \"$d\"); [ $# -ge 1 ] && rm \"$d/$1\"; [ $# -ge 2 ] && ln -sfn '{3}' "
        "\"$d/$2\"\n"
        "done\n"
        "p='{1}/shards/eor-portal/0x0E000007.bin'\n"
        "[ -d '{1}/shards/eor-portal' ] && [ ! -L \"$p\" ] && ln -s '{3}' \"$p\"\n"
        "wait $bake; echo \"bake $?\"\n",
        cmd, out().string(), n - 1, wrong));
    EXPECT_NE(r.out.find("bake 0\n"), std::string::npos) << r.out << r.err;
    auto again = test::run_slicer(args(out()));
    EXPECT_EQ(again.status, 0) << again.err;
    auto verify = test::run_slicer({"verify", out().string()});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
}

}  // namespace
}  // namespace pak
