// Writes that fail part-way: a file-size limit, a folder the user cannot write, a full file
// system. Each ends with the error line and status 1, leaves the root files of the earlier run
// intact and consistent, and leaves no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "manifest/digest.hpp"
#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct RootFiles {
  std::string manifest, boot, catalog;
  explicit RootFiles(const fs::path& out)
      : manifest(test::read_file(out / "manifest.json")),
        boot(test::read_file(out / "boot.qfa")),
        catalog(test::read_file(out / "manifest/eor-portal.bin")) {}
  bool operator==(const RootFiles&) const = default;
};

struct Fault : testing::Test {
  test::TempDir dir;
  test::Files files = test::tiny_world();
  fs::path in() const { return dir / "in"; }
  fs::path out() const { return dir / "out"; }
  std::vector<std::string> args() const {
    return {"--eor-portal", (in() / "client_portal.dat").string(),
            "--eor-cell",   (in() / "client_cell_1.dat").string(),
            "--eor-local",  (in() / "client_local_English.dat").string(),
            "--output",     out().string()};
  }
  void SetUp() override {
    fs::create_directory(in());
    test::write_dats(files, in());
  }
  // The schema-2 shard path (below shards/) of the file bake_then_grow adds.
  std::string new_shard() const {
    Sha256 sha;
    const auto h = hex_encode_16(digest_prefix(sha.digest(files.at({"eor/portal", 0x0E000004}))));
    return h.substr(0, 2) + "/" + h + ".bin";
  }
  // Runs the bake as user 65534 with the output owned by that user, except the paths in
  // `as_root`, given back to root. Nothing when the test cannot switch users.
  std::optional<test::ProcessResult> run_as_nobody(const std::vector<fs::path>& as_root) {
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    auto probe = nobody;
    probe.push_back("true");
    if (test::run_process(probe).status != 0) return std::nullopt;
    fs::permissions(dir.path(), fs::perms(0755));
    EXPECT_EQ(test::run_process({"chown", "-R", "65534:65534", out().string()}).status, 0);
    for (const auto& p : as_root) EXPECT_EQ(::lchown(p.c_str(), 0, 0), 0) << p;
    return test::run_slicer(args(), nobody);
  }
  // Bakes the fixture once, then adds a large file that needs a new shard.
  void bake_then_grow(std::size_t big) {
    auto first = test::run_slicer(args());
    ASSERT_EQ(first.status, 0) << first.err;
    files[{"eor/portal", 0x0E000004}] = random_bytes(big, 1);
    test::write_dats(files, in());
  }
};

TEST_F(Fault, FileSizeLimitFailsWithEfbigAndKeepsTheEarlierRun) {
  bake_then_grow(64 * 1024);
  const RootFiles before(out());
  auto r = test::run_slicer(args(), {"bash", "-c", "ulimit -f 16 && exec \"$@\"", "limit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Validation(\"write \\\"" + out().string() + "/shards/"))
      << r.err;
  EXPECT_NE(r.err.find("File too large (os error 27)"), std::string::npos) << r.err;
  // Nothing cut short stays under the content's address.
  EXPECT_FALSE(fs::exists(out() / "shards" / new_shard()));
  EXPECT_TRUE(RootFiles(out()) == before);
  EXPECT_TRUE(test::temp_files(out()).empty());
}

TEST_F(Fault, ReadOnlyShardFolderFailsForAnotherUser) {
  bake_then_grow(1000);
  const RootFiles before(out());
  // The user may read the inputs and enter every folder, but owns nothing in the output: the
  // new shard fails (in its prefix folder, made to exist: the kept shards are not touched).
  fs::create_directories(out() / "shards" / new_shard().substr(0, 2));
  fs::permissions(dir.path(), fs::perms(0755));
  auto probe =
      test::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"});
  if (probe.status != 0) GTEST_SKIP() << "cannot run as another user here: " << probe.err;
  auto r =
      test::run_slicer(args(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Validation(\"write \\\"" + out().string() + "/shards/"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Permission denied (os error 13)\")\n")) << r.err;
  EXPECT_TRUE(RootFiles(out()) == before);
  EXPECT_TRUE(test::temp_files(out()).empty());
}

TEST_F(Fault, ACorrectShardNobodyMayWriteIsKept) {
  ASSERT_EQ(test::run_slicer(args()).status, 0);
  const auto shard = out() / "shards/ba/ba7816bf8f01cfea414140de5dae2223.bin";
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, shard.c_str(), old_times, 0), 0);
  fs::permissions(shard, fs::perms(0444));
  struct stat before;
  ASSERT_EQ(::stat(shard.c_str(), &before), 0);
  auto r = run_as_nobody({shard});
  if (!r) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(r->status, 0) << r->err;
  struct stat after;
  ASSERT_EQ(::stat(shard.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
}

TEST_F(Fault, AReadOnlyLinkFolderReportsWhyTheLinkCannotChange) {
  ASSERT_EQ(test::run_slicer(args()).status, 0);
  files[{"eor/portal", 0x0E000002}] = Bytes{'n', 'e', 'w'};
  test::write_dats(files, in());
  const auto link_dir = out() / "shards/eor-portal";
  auto r = run_as_nobody({link_dir});
  if (!r) GTEST_SKIP() << "cannot run as another user here";
  Sha256 sha;
  const auto h = hex_encode_16(digest_prefix(sha.digest(std::string_view("new"))));
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->err, fmt::format("Error: Validation(\"symlink \\\"{}/0x0E000002.bin\\\" -> "
                                "../{}/{}.bin: Permission denied (os error 13)\")\n",
                                link_dir.string(), h.substr(0, 2), h));
}

TEST_F(Fault, FullFileSystemFailsWithEnospcAndKeepsTheEarlierRun) {
  // A small file system of its own, in a private mount namespace: both runs and the copies of
  // what they leave happen inside it.
  const auto fsdir = dir / "fs";
  fs::create_directory(fsdir);
  const auto small_out = fsdir / "out";
  auto args_to = [&](const fs::path& output) {
    auto a = args();
    a.back() = output.string();
    std::string joined;
    for (const auto& x : a) joined += " '" + x + "'";
    return joined;
  };
  const auto slicer = test::built_program("src/cli/pak-slicer");
  // The first run with the fixture as it is; then a large random file is added before the second.
  files[{"eor/portal", 0x0E000004}] = random_bytes(700 * 1024, 2);
  const auto big_args = fmt::format(
      "--eor-portal '{0}/client_portal.dat' --eor-cell '{0}/client_cell_1.dat' --eor-local "
      "'{0}/client_local_English.dat' --output '{1}'",
      (dir / "fs-in-big").string(), small_out.string());
  const auto script = fmt::format(
      "set -e; mount -t tmpfs -o size=512k tmpfs '{0}'; '{1}' {2} >/dev/null; "
      "cp -a '{3}' '{4}/before'; set +e; '{1}' {5} >/dev/null 2>'{4}/err'; echo $? >'{4}/status'; "
      "cp -a '{3}' '{4}/after'",
      fsdir.string(), slicer, args_to(small_out), small_out.string(), dir.path().string(),
      big_args);
  fs::create_directory(dir / "fs-in-big");
  test::write_dats(files, dir / "fs-in-big");
  auto r = test::run_process({"unshare", "-m", "sh", "-c", script});
  if (r.status != 0 || !fs::exists(dir / "status"))
    GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
  EXPECT_EQ(test::read_file(dir / "status"), "1\n");
  const auto err = test::read_file(dir / "err");
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("No space left on device (os error 28)"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(RootFiles(dir / "after") == RootFiles(dir / "before"));
  EXPECT_TRUE(test::temp_files(dir / "after").empty());
}

// Errors a user without the rights meets say so: an output folder they may not write, without a
// lock file yet, is "Permission denied" (not "No such file"); an upload list they may not replace
// (another user's file in a sticky folder) fails the run before the root files change.
TEST_F(Fault, PermissionErrorsAreReportedAsSuchAndBeforeThePublication) {
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  auto probe = nobody;
  probe.push_back("true");
  if (test::run_process(probe).status != 0) GTEST_SKIP() << "cannot run as another user here";
  fs::permissions(dir.path(), fs::perms(0755));

  fs::create_directory(out());  // root's, without a lock file
  auto r = test::run_slicer(args(), nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Validation(\"lock \\\"" + out().string() +
                       "/.pak-slicer.lock\\\": Permission denied (os error 13)\")\n");

  ASSERT_EQ(test::run_process({"chown", "-R", "65534:65534", out().string()}).status, 0);
  auto first = test::run_slicer(args(), nobody);
  ASSERT_EQ(first.status, 0) << first.err;
  const RootFiles before(out());
  files[{"eor/portal", 0x0E000002}] = Bytes{'n', 'e', 'w'};
  test::write_dats(files, in());
  const auto sticky = dir / "sticky";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms(01777));
  test::write_file(sticky / "list.txt", "root's list\n");
  auto with_list = args();
  with_list.insert(with_list.end(), {"--changes", (sticky / "list.txt").string()});
  r = test::run_slicer(with_list, nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Validation(\"write changes list \\\"" +
                                (sticky / "list.txt").string() + "\\\": Operation not permitted"))
      << r.err;
  EXPECT_TRUE(RootFiles(out()) == before);
  EXPECT_EQ(test::read_file(sticky / "list.txt"), "root's list\n");
  EXPECT_EQ(test::names_in(sticky), std::vector<std::string>{"list.txt"});
}

}  // namespace
}  // namespace pak
