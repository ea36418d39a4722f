// The output folder of a bake as one unit: one run at a time, the root files all old or all new
// whatever fails or is killed, and the next run starting clean. Failures and kills are injected
// at real system calls with strace.
#include "tool/output_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "bake_fixture.hpp"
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

// The leak checker of a sanitizer build cannot run under ptrace: the injected runs are for the
// plain build only.
bool strace_works() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return test::run_process({"strace", "-f", "-o", "/dev/null", "true"}).status == 0;
#endif
}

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
    auto v1 = test::run_slicer({"--input", (in() / "none.qfa").string(), "--output", out().string(),
                                "--manifest-version", "1"});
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
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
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
    auto again = test::run_slicer(args(out()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::snapshot(out()), clean_bake(fmt::format("clean-{}", n)));
  }
}

TEST_F(OutputFolderTest, AKilledRunLeavesAllOldOrAllNewAndTheNextRunCleansUp) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
  const auto old_files = test::tiny_world();
  // Points in the publication of a re-run whose root files all change: before the first rename
  // (every temporary ready), between renames, before the last, while backing up, and in the
  // clean-up after the last rename.
  // The journal is written once every backup exists; a set recorded whole with every temporary
  // still there is finished, any other is undone. The unlinkat calls of this re-run: the one
  // link whose target changes, the journal once the set is in place, then the backups.
  const std::pair<const char*, bool> points[] = {
      {"renameat:signal=KILL:when=1", true},  {"renameat:signal=KILL:when=3", false},
      {"renameat:signal=KILL:when=5", false}, {"linkat:signal=KILL:when=2", false},
      {"unlinkat:signal=KILL:when=2", false}, {"unlinkat:signal=KILL:when=4", true}};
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
    auto failing = test::run_slicer(
        {"--eor-portal", (in() / "missing.dat").string(), "--output", out().string()});
    EXPECT_EQ(failing.status, 1);
    EXPECT_TRUE(failing.err.starts_with("Error: DatOpen(")) << failing.err;
    EXPECT_EQ(root_files(out()), all_new ? new_roots : old_roots);
    EXPECT_EQ(test::temp_files(out()), std::vector<std::string>{});

    auto again = test::run_slicer(args(out()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::snapshot(out()), clean_bake(std::string("clean-") + point));
  }
}

TEST_F(OutputFolderTest, AShardTemporaryOfAKilledRunIsFoundThroughTheJournal) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (or a sanitizer build)";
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

}  // namespace
}  // namespace pak
