// The verify engine: a visitor of the folder's walk that hashes every served file, checks links,
// modes and the boot pack, and reports each problem as a finding; the driver that runs it.
#include "check/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/qfa_reader.hpp"
#include "archive/zstd_codec.hpp"
#include "check/boot_archive_check.hpp"
#include "check/expected_folder.hpp"
#include "check/expected_generations.hpp"
#include "check/open_for_check.hpp"
#include "check/output_tree.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "manifest/digest.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

using enum FindingCode;

// Reads the open file `fd` to its end, hashing it; false with `err` set on a read error.
bool hash_file(int fd, Sha256& sha, std::uint64_t* read_bytes, int* err) {
  // One buffer for every file: a folder holds a million.
  thread_local std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  sha.begin();
  *read_bytes = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) return true;
    sha.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    *read_bytes += static_cast<std::uint64_t>(n);
  }
}

std::string mode_text(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

// The code of a problem with a file that `reach` reaches: its own for what the published root
// files reach, the generation's otherwise.
FindingCode generation_code(ShardTable::Reach reach, FindingCode code) {
  switch (reach) {
    case ShardTable::Reach::Published:
      return code;
    case ShardTable::Reach::CurrentCopy:
      return GenerationIncomplete;
    case ShardTable::Reach::Older:
      return OldGenerationIncomplete;
  }
  return code;
}

FindingCode code_of(const GenerationProblem& p) {
  switch (p.kind) {
    case GenerationProblem::Kind::BadHistory:
      return BadGenerations;
    case GenerationProblem::Kind::Missing:
      return GenerationMissing;
    case GenerationProblem::Kind::Incomplete:
      break;
  }
  return p.current ? GenerationIncomplete : OldGenerationIncomplete;
}

class Verifier final : public OutputVisitor {
 public:
  Verifier(const std::function<void(const Finding&)>& report, std::uint64_t total_items)
      : report_(report), progress_("verify", total_items) {}

  void add(FindingCode code, std::string path, std::string detail = {}) {
    Finding f{code, std::move(path), std::move(detail)};
    (f.severity() == Severity::Error ? summary_.errors : summary_.warnings) += 1;
    summary_.codes[code] += 1;
    progress_.clear();
    report_(f);
  }

  // A served file or folder that a web server running as another user could not read.
  void check_mode(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & S_IXOTH) == 0)
        add(Unreadable, path.empty() ? "./" : path + "/",
            fmt::format("folder mode {}: another user cannot enter it", mode_text(st.st_mode)));
    } else if ((st.st_mode & S_IROTH) == 0) {
      add(Unreadable, path,
          fmt::format("mode {}: another user cannot read it", mode_text(st.st_mode)));
    }
  }

  // Opens a regular file that must be there; reports what stands there instead. Nothing (not
  // valid) when nothing can be checked.
  UniqueFd open_served_file(int dir, const char* name, const std::string& path,
                            FindingCode missing_code, FindingCode wrong_code, struct stat* st) {
    auto fd = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
      const int err = fd.error().code();
      struct stat lst;
      if (err == ENOENT)
        add(missing_code, path);
      else if (err == ELOOP && ::fstatat(dir, name, &lst, AT_SYMLINK_NOFOLLOW) == 0)
        add(wrong_code, path, "a symbolic link stands there (not followed)");
      else
        add(ReadError, path, fd.error().to_string());
      return {};
    }
    if (::fstat(fd->get(), st) != 0 || !S_ISREG(st->st_mode)) {
      add(wrong_code, path, S_ISDIR(st->st_mode) ? "a folder stands there" : "not a regular file");
      return {};
    }
    check_mode(path, *st);
    return std::move(*fd);
  }

  void check_boot_pack(const DirFd& root, const BootPackV2& expected) {
    const std::string name(OutputLayout::kBootPackName);
    struct stat st;
    const UniqueFd file =
        open_served_file(root.get(), name.c_str(), name, MissingBootPack, BadBootPack, &st);
    if (!file.valid()) return;
    const int fd = file.get();
    ++summary_.files;
    // What can be judged without reading the file goes first: its size, and a hole where the
    // archive's namespace table and index lie. A bake writes the archive whole, and a block of
    // zeros there is no namespace record or index record, so a sparse file claiming millions of
    // records is reported without reading its gigabytes.
    if (static_cast<std::uint64_t>(st.st_size) != expected.size) {
      add(BootPackSize, name,
          fmt::format("{} bytes, the manifest says {}", st.st_size, expected.size));
      return;
    }
    if (auto hole = hole_in_index(fd, static_cast<std::uint64_t>(st.st_size))) {
      add(BadBootPack, name, *hole);
      return;
    }
    std::uint64_t got = 0;
    int err = 0;
    const bool read_ok = hash_file(fd, sha_, &got, &err);
    summary_.bytes += got;
    if (!read_ok) {
      add(ReadError, name, IoError::from_errno(err).to_string());
    } else if (got != expected.size) {
      add(BootPackSize, name, fmt::format("{} bytes, the manifest says {}", got, expected.size));
    } else if (const auto digest = sha256_hex(sha_.finish()); digest != expected.sha256) {
      add(BootPackDigest, name,
          fmt::format("SHA-256 {}, the manifest says {}", digest, expected.sha256));
    } else {
      // The archive reader opens by path: the descriptor's own path names the file already
      // opened without following a link.
      auto reader = QfaReader::open(fmt::format("/proc/self/fd/{}", fd));
      if (!reader)
        add(BadBootPack, name, reader.error().to_string());
      else if (auto problem = check_boot_archive(*reader, fd, zstd_))
        add(BadBootPack, name, *problem);
    }
  }

  void folder(const std::string& rel, const struct stat& st) override { check_mode(rel, st); }

  void shard(int dir, const char* name, const std::string& rel,
             const ShardTable::Slot& expected) override {
    ++summary_.files;
    // A file only a generation's copies or an older generation reach is that generation's.
    const auto as = [&](FindingCode code) { return generation_code(expected.reach, code); };
    struct stat st;
    UniqueFd file = open_served_file(dir, name, rel, as(MissingShard), as(NotAFile), &st);
    if (!file.valid()) return;
    const int fd = file.get();
    if (static_cast<std::uint64_t>(st.st_size) != expected.size) {
      add(as(SizeMismatch), rel,
          fmt::format("{} bytes, the {} says {}", st.st_size,
                      expected.reach == ShardTable::Reach::Published ? "catalog" : "index",
                      expected.size));
      return;
    }
    std::uint64_t got = 0;
    int err = 0;
    const bool read_ok = hash_file(fd, sha_, &got, &err);
    file = UniqueFd();
    summary_.bytes += got;
    progress_.tick(got);
    if (!read_ok) return add(ReadError, rel, IoError::from_errno(err).to_string());
    const Sha256Digest digest = sha_.finish();
    const bool full = version_ == 1;
    const bool same = full ? digest == expected.key
                           : std::equal(digest.begin(), digest.begin() + 16, expected.key.begin());
    if (!same)
      add(as(DigestMismatch), rel,
          fmt::format("content SHA-256 {}",
                      full ? sha256_hex(digest) : hex_encode(std::span(digest).first(16))));
  }

  void link(int dir, const char* name, const std::string& rel,
            const std::string& expected_target) override {
    ++summary_.files;
    progress_.tick(0);
    char buf[4096];
    const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINVAL) return add(WrongLink, rel, "not a symbolic link");
      return add(ReadError, rel, IoError::from_errno(errno).to_string());
    }
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target != expected_target)
      add(WrongLink, rel,
          fmt::format("points at {}, should point at {}", quote(target), expected_target));
  }

  void unreached(int, const char*, const Unreached& u) override {
    if (suppress_unreferenced_shards_ && u.bake_made && !u.leftover &&
        (OutputLayout::in_shards(u.rel) || OutputLayout::in_generations(u.rel) ||
         u.rel == OutputLayout::kGenerationsDir))
      return;
    const std::string path = u.is_dir ? u.rel + "/" : u.rel;
    if (u.not_looked_into)
      add(Unreferenced, path,
          fmt::format("not looked into: more than {} folders below shards/ that nothing reaches",
                      kMaxUnreachedFolders));
    else if (u.leftover)
      add(Leftover, path, "left by an interrupted run");
    else if (u.bake_made)
      add(Unreferenced, path);
    else
      add(Unreferenced, path, "not a name a bake makes");
  }

  bool folder_link(const std::string& rel, const std::string& target, bool inside) override {
    if (!inside) {
      add(OutsideLink, rel, fmt::format("-> {} leaves the folder (not followed)", quote(target)));
      unknown_.insert(rel + "/");
    }
    return inside;
  }

  void walk_error(const std::string& rel, const IoError& e) override {
    add(ReadError, rel.empty() ? "./" : rel + "/", e.to_string());
    // What the folder holds is unknown: this finding stands for all of it.
    unknown_.insert(rel.empty() ? "" : rel + "/");
  }

  void set_version(std::uint32_t v) { version_ = v; }
  void suppress_unreferenced_shards() { suppress_unreferenced_shards_ = true; }
  VerifySummary& summary() { return summary_; }
  // Whether `path` lies below a folder whose contents are unknown: a folder link that was not
  // followed, or a folder that could not be listed.
  bool below_unknown(const std::string& path) const {
    if (unknown_.empty()) return false;
    // Each folder on the path, "" and "a/" and "a/b/", looked up by name.
    for (std::size_t end = 0;; ++end) {
      if (unknown_.contains(path.substr(0, end))) return true;
      end = path.find('/', end);
      if (end == std::string::npos) return false;
    }
  }
  Progress& progress() { return progress_; }

 private:
  const std::function<void(const Finding&)>& report_;
  Progress progress_;
  Sha256 sha_;
  ZstdDecompressor zstd_;
  VerifySummary summary_;
  std::uint32_t version_ = 2;
  bool suppress_unreferenced_shards_ = false;
  std::unordered_set<std::string> unknown_;
};

}  // namespace

ToolResult<VerifySummary> verify_output(const std::filesystem::path& dir,
                                        const std::function<void(const Finding&)>& report) {
  auto folder = open_folder_for_check(dir, CheckRun::Verify);
  if (!folder) return std::unexpected(std::move(folder).error());
  const DirFd& root = folder->root;

  std::vector<LoadProblem> problems;
  std::uint64_t catalog_bytes = 0;
  auto expected = load_expected_folder(root, problems, &catalog_bytes);
  std::uint64_t total = 0;
  if (expected) {
    total = expected->shards.size();
    for (const auto& ns : expected->namespaces) total += ns.entries.size();
  }
  Verifier v(report, total);
  v.summary().files += 1;  // manifest.json
  if (!expected) {
    v.add(expected.error().code, expected.error().path, expected.error().detail);
    return v.summary();
  }
  if (folder->manifest) v.check_mode(std::string(OutputLayout::kManifestName), *folder->manifest);
  v.set_version(expected->manifest.version);
  v.summary().files += expected->namespaces.size();
  v.summary().bytes += catalog_bytes;
  v.check_boot_pack(root, expected->manifest.boot_pack);
  for (const auto& p : problems) v.add(p.code, p.path, p.detail);
  // Shards that only an unreadable catalog reaches would show as unreferenced: the catalog's
  // own finding says enough.
  if (!problems.empty()) v.suppress_unreferenced_shards();
  for (const auto& ns : expected->namespaces) {
    if (!ns.catalog_ok) continue;
    struct stat cst;
    const std::string file = OutputLayout::catalog_path_of_slug(ns.slug);
    if (::fstatat(root.get(), file.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0)
      v.check_mode(file, cst);
  }

  // Every generation the folder holds is checked: what its index records, and what it reaches.
  std::vector<GenerationProblem> generation_problems;
  const auto generations = load_generations(
      root, *expected, [](const HistoryEntry&, std::size_t) { return true; }, generation_problems);
  for (const auto& g : generations.loaded) v.summary().generations.push_back(g.entry);
  if (generations.has_history) v.summary().files += 1 + generations.loaded.size();
  for (const auto& p : generation_problems) v.add(code_of(p), p.path, p.detail);
  // What only a generation that cannot be read reaches would show as unreferenced: its own
  // finding says enough.
  if (!generation_problems.empty()) v.suppress_unreferenced_shards();

  walk_output(root, *expected, v);

  // What the walk never met, in path order.
  std::vector<std::pair<std::string, FindingCode>> missing;
  expected->shards.for_each([&](const ShardTable::Slot& s) {
    if (!s.seen)
      missing.emplace_back(shard_path(expected->manifest.version, s.key),
                           generation_code(s.reach, MissingShard));
  });
  for (const auto& ns : expected->namespaces)
    for (std::size_t i = 0; i < ns.entries.size(); ++i)
      if (!ns.seen[i])
        missing.emplace_back(OutputLayout::link_path_of_slug(ns.slug, ns.entries[i].file_id),
                             MissingLink);
  std::ranges::sort(missing);
  for (auto& [path, code] : missing)
    if (!v.below_unknown(path)) v.add(code, path);
  v.progress().clear();
  return v.summary();
}

}  // namespace pak
