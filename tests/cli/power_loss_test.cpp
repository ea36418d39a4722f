// A power loss right after a bake returns: the disk image of a loop-mounted ext4 file system is
// copied while it is still mounted (the copy holds what had reached the disk, nothing the page
// cache still held), repaired by e2fsck as the next boot would, mounted read-only, and its output
// folder must verify clean and hold the publication the bake reported. Needs root and loop
// devices; skipped with the reason elsewhere.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

// A system program by name, looked up in PATH and the administrator's folders (where mkfs.ext4
// and e2fsck live, often missing from a user's PATH); empty when absent.
std::string find_program(const std::string& name) {
  std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The first lines and the last line of a long output, for a failure message.
std::string excerpt(const std::string& text, std::size_t lines = 15) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (std::size_t i = 0; i < all.size() && i < lines; ++i) out += all[i] + "\n";
  if (all.size() > lines)
    out += fmt::format("[{} lines]\n{}\n", all.size() - lines - 1, all.back());
  return out;
}

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: mounting a loop device needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no /dev/loop-control: no loop devices";
    for (auto [tool, name] : {std::pair{&mkfs_, "mkfs.ext4"}, std::pair{&e2fsck_, "e2fsck"},
                              std::pair{&mount_, "mount"}, std::pair{&umount_, "umount"},
                              std::pair{&losetup_, "losetup"}}) {
      *tool = find_program(name);
      if (tool->empty()) GTEST_SKIP() << name << " not found (Debian packages e2fsprogs, mount)";
    }
    image_ = dir_ / "disk.img";
    live_ = dir_ / "live";
    // 200 MB, sparse: only what the file system writes takes room.
    test::write_file(image_, "");
    fs::resize_file(image_, 200u << 20);
    const auto made = test::run_process({mkfs_, "-q", image_.string()});
    ASSERT_EQ(made.status, 0) << "mkfs.ext4: " << made.err;
    images_.push_back(image_);
    fs::create_directory(live_);
    const auto mounted = mount(image_, live_, "loop");
    if (mounted.status != 0) GTEST_SKIP() << "mount -o loop refused: " << mounted.err;
  }

  // Unmounts everything this test mounted, newest first, and detaches every loop device still
  // bound to one of its images, whatever the test's outcome.
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      auto r = test::run_process({umount_, it->string()});
      if (r.status != 0) {
        // Busy (a process still inside): detach it from the tree now, the kernel finishes later.
        r = test::run_process({umount_, "-l", it->string()});
        EXPECT_EQ(r.status, 0) << "umount -l " << it->string() << ": " << r.err;
      }
    }
    mounted_.clear();
    for (const fs::path& image : images_) {
      const auto bound = test::run_process({losetup_, "-j", image.string()});
      std::istringstream lines(bound.out);
      for (std::string line; std::getline(lines, line);) {
        const std::string device = line.substr(0, line.find(':'));
        if (device.empty()) continue;
        const auto r = test::run_process({losetup_, "-d", device});
        EXPECT_EQ(r.status, 0) << "losetup -d " << device << ": " << r.err;
      }
    }
  }

  test::ProcessResult mount(const fs::path& image, const fs::path& at, const std::string& options) {
    auto r = test::run_process({mount_, "-o", options, image.string(), at.string()});
    if (r.status == 0) mounted_.push_back(at);
    return r;
  }

  // The demo world of `seed`, written outside the image.
  fs::path world(int seed) {
    const fs::path dir = dir_ / fmt::format("world-{}", seed);
    const auto r =
        test::run_process({test::built_program("tools/worldgen/pak-worldgen"), "--preset", "demo",
                           "--seed", std::to_string(seed), "--output", dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }

  test::ProcessResult bake(const fs::path& world, const fs::path& out,
                           const std::vector<std::string>& wrapper = {}) {
    return test::run_slicer(
        {"--eor-portal", (world / "client_portal.dat").string(), "--eor-cell",
         (world / "client_cell_1.dat").string(), "--eor-local",
         (world / "client_local_English.dat").string(), "--output", out.string()},
        wrapper);
  }

  // A run that only recovers `out`: its inputs open, so it takes, recovers and cleans the
  // folder, then fails on an upload list that cannot be created.
  void recover(const fs::path& out) {
    if (recover_world_.empty()) recover_world_ = world(1);
    const auto r = test::run_slicer(
        {"--eor-portal", (recover_world_ / "client_portal.dat").string(), "--eor-cell",
         (recover_world_ / "client_cell_1.dat").string(), "--eor-local",
         (recover_world_ / "client_local_English.dat").string(), "--output", out.string(),
         "--changes", (dir_ / "no-such-folder" / "up.lst").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }

  // The power loss: the image as the disk holds it now, repaired by e2fsck and mounted
  // read-only (or writable, for a run to recover it). Returns where it is mounted.
  fs::path lose_power(const std::string& name, bool writable = false) {
    const fs::path copy = dir_ / (name + ".img");
    const auto copied =
        test::run_process({"cp", "--sparse=always", image_.string(), copy.string()});
    EXPECT_EQ(copied.status, 0) << "cp: " << copied.err;
    images_.push_back(copy);
    // 0: clean, 1: errors corrected, 2: corrected and a reboot asked for; 4 and above: errors
    // left, which no boot would mount.
    const auto fsck = test::run_process({e2fsck_, "-fy", copy.string()});
    EXPECT_LT(fsck.status, 4) << "e2fsck -fy: " << fsck.out << fsck.err;
    const fs::path at = dir_ / name;
    fs::create_directory(at);
    const auto mounted = mount(copy, at, writable ? "loop" : "loop,ro");
    EXPECT_EQ(mounted.status, 0) << "mount -o loop: " << mounted.err;
    return at;
  }

  // verify on the copy: no error, and the copy holds the manifest the live folder holds, the
  // publication the bake reported done.
  void expect_survived(const fs::path& copy) {
    const auto verified = test::run_slicer({"verify", (copy / "out").string()});
    EXPECT_EQ(verified.status, 0) << "verify of the copy:\n"
                                  << excerpt(verified.out) << verified.err;
    const fs::path manifest = copy / "out" / "manifest.json";
    ASSERT_TRUE(fs::exists(manifest)) << "no manifest.json on the disk";
    const std::string on_disk = test::read_file(manifest);
    EXPECT_TRUE(on_disk == test::read_file(live_ / "out" / "manifest.json"))
        << "the disk holds another manifest.json (" << on_disk.size()
        << " bytes) than the one the bake reported";
    // The record of generations names that publication, its copies whole.
    EXPECT_EQ(test::generation_problems(copy / "out"), "");
    EXPECT_EQ(test::generation_numbers(copy / "out"), test::generation_numbers(live_ / "out"));
  }

  test::TempDir dir_;
  fs::path recover_world_;
  fs::path image_, live_;
  std::string mkfs_, e2fsck_, mount_, umount_, losetup_;
  std::vector<fs::path> mounted_;  // mount points, in the order they were mounted
  std::vector<fs::path> images_;   // every image file, to detach what is still bound to one
};

TEST_F(PowerLoss, FreshBakeIsOnTheDiskWhenItReturns) {
  const fs::path input = world(1);
  const auto baked = bake(input, live_ / "out");
  ASSERT_EQ(baked.status, 0) << baked.err;
  expect_survived(lose_power("copy"));
}

TEST_F(PowerLoss, RedeployIsOnTheDiskWhenItReturns) {
  const fs::path first = world(1), second = world(2);
  auto baked = bake(first, live_ / "out");
  ASSERT_EQ(baked.status, 0) << baked.err;
  baked = bake(second, live_ / "out");
  ASSERT_EQ(baked.status, 0) << baked.err;
  expect_survived(lose_power("copy"));
}

// A re-deploy cut by a power loss at the flush before its journal is written, or right after
// the journal and its folder are flushed (at its first rename): the disk holds the previous
// publication and no journal, or a whole journal whose temporaries are all on the disk. The next
// run recovers a folder that verifies clean and holds the previous or the new publication whole.
TEST_F(PowerLoss, ARedeployCutAtItsJournalLeavesAWholePublication) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "runs under strace, where the leak checker cannot run";
#endif
  if (test::run_process({"strace", "-f", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const fs::path first = world(1), second = world(2);
  const fs::path live = live_ / "out";
  ASSERT_EQ(bake(first, live).status, 0);
  const std::string old_manifest = test::read_file(live / "manifest.json");
  const std::pair<const char*, bool> points[] = {{"syncfs:signal=KILL:when=1", false},
                                                 {"renameat:signal=KILL:when=1", true}};
  int n = 0;
  for (const auto& [point, published] : points) {
    SCOPED_TRACE(point);
    const auto killed = bake(
        second, live, {"strace", "-f", "-o", "/dev/null", "-e", std::string("inject=") + point});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    const fs::path copy = lose_power(fmt::format("copy-{}", n++), /*writable=*/true);
    // The live folder, recovered as it stands, holds what the copy must hold.
    recover(live);
    recover(copy / "out");
    const std::string manifest = test::read_file(copy / "out" / "manifest.json");
    EXPECT_TRUE(manifest == test::read_file(live / "manifest.json"));
    EXPECT_EQ(manifest == old_manifest, !published);
    // The record of generations is the root files': the new generation only when published.
    EXPECT_EQ(test::generation_problems(copy / "out"), "");
    EXPECT_EQ(test::generation_numbers(copy / "out"),
              (published ? std::vector<std::uint64_t>{2, 1} : std::vector<std::uint64_t>{1}));
    // The root files are whole and match each other; only links the cut run had already pointed
    // at new contents may disagree with the previous catalogs (as after any failed re-deploy).
    const auto verified = test::run_slicer({"verify", (copy / "out").string()});
    std::istringstream findings(verified.out);
    for (std::string line; std::getline(findings, line);)
      EXPECT_TRUE(
          line.starts_with("verify: ") || line.starts_with("unreferenced ") ||
          (!published && (line.starts_with("wrong-link ") || line.starts_with("missing-link "))))
          << line;
    // The deploy repeated on the copy finishes it.
    ASSERT_EQ(bake(second, copy / "out").status, 0);
    const auto repeated = test::run_slicer({"verify", (copy / "out").string()});
    EXPECT_EQ(repeated.status, 0) << "verify of the copy:\n"
                                  << excerpt(repeated.out) << repeated.err;
    // Back to the previous publication for the next point.
    if (published) {
      ASSERT_EQ(bake(first, live).status, 0);
    }
  }
}

}  // namespace
}  // namespace pak
