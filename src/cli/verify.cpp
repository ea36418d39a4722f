#include "cli/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "archive/qfa_reader.hpp"
#include "cli/exit_status.hpp"
#include "common/byte_cursor.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "manifest/digest.hpp"
#include "manifest/json_writer.hpp"
#include "store/output_folder.hpp"
#include "store/output_layout.hpp"
#include "store/output_tree.hpp"

namespace pak {

namespace {

using Severity = Finding::Severity;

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

// Fills `buf` from `offset` of the open file; a file that ends first fails as the archive reader
// says it.
IoResult<void> read_exact_at_fd(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// "eor/portal/0x1", as the loader names a file.
std::string entry_name(const QfaEntry& e) {
  auto ns = e.namespace_id();
  return fmt::format(
      "{}/{:#x}",
      ns ? std::string(ns->as_str())
         : quote(std::string_view(reinterpret_cast<const char*>(e.ns.data()), e.ns.size())),
      e.file_id);
}

// Reads the index of an opened boot pack in pieces and hands each record, decoded, to `f(i, e)`
// until it returns a problem. Memory stays one piece whatever count the header claims.
template <class F>
std::optional<std::string> for_each_index_record(const QfaReader& reader, int fd, F&& f) {
  constexpr std::uint64_t kPiece = 16 * 1024;
  const std::uint64_t count = reader.header().entry_count;
  Bytes piece;
  for (std::uint64_t first = 0; first < count; first += kPiece) {
    const std::uint64_t n = std::min(kPiece, count - first);
    piece.resize(static_cast<std::size_t>(n * kQfaEntrySize));
    // open() checked that the index lies within the file.
    const std::uint64_t at = reader.header().index_offset + first * kQfaEntrySize;
    if (auto r = read_exact_at_fd(fd, piece, at); !r) return r.error().to_string();
    ByteCursor c(piece);
    for (std::uint64_t i = first; i < first + n; ++i) {
      auto e = QfaEntry::read(c);
      if (!e) return fmt::format("index record {}: {}", i, e.error().cause_text());
      if (auto problem = f(static_cast<std::size_t>(i), *e)) return problem;
    }
  }
  return std::nullopt;
}

// Checks an opened boot pack as the archive loader reads it, within the same bounds, and within
// what a bake writes: the index sorted by namespace and file id with no key twice (so that each
// record is the one its key finds), each entry's stored bytes at a place of their own, and each
// entry's contents produced once, counted and not kept (an entry of 4 GiB costs no more than the
// decompressor's window and buffer). Each index record is checked as it is read, so an index of
// holes or zeros stops at its first record; what is held is the place of each entry with stored
// bytes, 16 bytes for every record that passed. Returns the first problem.
std::optional<std::string> check_boot_archive(const QfaReader& reader, int fd,
                                              ZstdDecompressor& zstd) {
  const auto& spans = reader.spans();
  std::size_t span = 0;
  QfaEntry prev;
  struct Place {
    std::uint64_t offset;
    std::uint32_t comp_size;
    std::uint32_t index;
  };
  std::vector<Place> places;
  auto problem = for_each_index_record(
      reader, fd, [&](std::size_t i, const QfaEntry& e) -> std::optional<std::string> {
        auto ns = e.namespace_id();
        if (!ns) return fmt::format("index record {}: {}", i, ns.error().to_string());
        while (span < spans.size() &&
               i >= spans[span].start_index + std::size_t{spans[span].entry_count})
          ++span;
        if (span == spans.size() || spans[span].ns != *ns)
          return fmt::format("index record {} ({}) lies outside its namespace's range", i,
                             entry_name(e));
        if (i > 0 && std::tie(prev.ns, prev.file_id) >= std::tie(e.ns, e.file_id))
          return fmt::format("index records {} ({}) and {} ({}) are not in ascending key order",
                             i - 1, entry_name(prev), i, entry_name(e));
        if (e.offset > reader.file_len() || e.comp_size > reader.file_len() - e.offset)
          return fmt::format(
              "entry {}: stored range out of bounds: offset {} + comp_size {} > "
              "file_len {}",
              entry_name(e), e.offset, e.comp_size, reader.file_len());
        if (e.comp_size > 0 && (e.flags & kQfaFlagSkipWholeLoad) == 0)
          places.push_back({e.offset, e.comp_size, static_cast<std::uint32_t>(i)});
        prev = e;
        return std::nullopt;
      });
  if (problem) return problem;
  // Stored bytes used by two entries would make the loader produce them twice.
  std::ranges::sort(places, [](const Place& a, const Place& b) {
    return std::pair(a.offset, a.index) < std::pair(b.offset, b.index);
  });
  for (std::size_t k = 1; k < places.size(); ++k) {
    const Place& a = places[k - 1];
    const Place& b = places[k];
    if (a.offset + a.comp_size > b.offset) {
      auto ea = reader.read_entry_at(a.index);
      auto eb = reader.read_entry_at(b.index);
      if (!ea || !eb) return (ea ? eb : ea).error().to_string();
      return fmt::format(
          "entries {} and {} share stored bytes (offset {}): a bake stores each "
          "entry's bytes once",
          entry_name(*ea), entry_name(*eb), b.offset);
    }
  }
  std::vector<Place>().swap(places);
  Bytes stored;
  return for_each_index_record(
      reader, fd, [&](std::size_t, const QfaEntry& e) -> std::optional<std::string> {
        if (e.flags & kQfaFlagSkipWholeLoad) return std::nullopt;
        if ((e.flags & kQfaFlagZstd) == 0) {
          if (e.comp_size != e.size)
            return fmt::format("entry {}: stored as {} bytes, its size says {}", entry_name(e),
                               e.comp_size, e.size);
          return std::nullopt;  // its bytes were hashed with the file
        }
        stored.resize(e.comp_size);
        if (auto r = read_exact_at_fd(fd, stored, e.offset); !r) return r.error().to_string();
        auto produced = zstd.measure(stored, e.size);
        if (!produced)
          return produced.error() == ZstdDecompressor::Failure::OutOfMemory
                     ? fmt::format("entry {}: {}", entry_name(e),
                                   IoError::from_errno(ENOMEM).to_string())
                     : DatError::decompression_failed(e.file_id).to_string();
        if (*produced != e.size)
          return fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                             e.file_id, e.size, *produced);
        return std::nullopt;
      });
}

// A hole (bytes never written) in the part of an archive file where its header places the
// namespace table and the index, when the file system tells; the finding's detail.
std::optional<std::string> hole_in_index(int fd, std::uint64_t file_size) {
  std::array<std::uint8_t, kQfaHeaderSize> raw;
  if (!read_exact_at_fd(fd, raw, 0)) return std::nullopt;  // too short: the reader says so
  ByteCursor c(raw);
  const auto header = QfaHeader::read(c);
  if (!header || header->magic != kQfaMagic || header->version != kQfaVersion ||
      header->index_offset > file_size || header->metadata_size > header->index_offset)
    return std::nullopt;
  const std::uint64_t begin = header->index_offset - header->metadata_size;
  const std::uint64_t end =
      std::min(file_size, header->index_offset + kQfaEntrySize * header->entry_count);
  if (begin >= end) return std::nullopt;
  const off_t hole = ::lseek(fd, static_cast<off_t>(begin), SEEK_HOLE);
  ::lseek(fd, 0, SEEK_SET);  // the file is hashed from its beginning next
  if (hole < 0 || static_cast<std::uint64_t>(hole) >= end) return std::nullopt;
  return fmt::format(
      "a hole (bytes never written) at offset {}, within its namespace table and index ({} to "
      "{}): a boot pack is written whole",
      hole, begin, end);
}

std::string mode_text(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

constexpr FindingCode kFindingCodes[] = {
    {"bad-manifest", Severity::Error},    {"missing-boot-pack", Severity::Error},
    {"boot-pack-size", Severity::Error},  {"boot-pack-digest", Severity::Error},
    {"bad-boot-pack", Severity::Error},   {"missing-catalog", Severity::Error},
    {"bad-catalog-crc", Severity::Error}, {"bad-catalog", Severity::Error},
    {"missing-shard", Severity::Error},   {"not-a-file", Severity::Error},
    {"size-mismatch", Severity::Error},   {"digest-mismatch", Severity::Error},
    {"missing-link", Severity::Error},    {"wrong-link", Severity::Error},
    {"outside-link", Severity::Error},    {"read-error", Severity::Error},
    {"unreferenced", Severity::Warning},  {"leftover", Severity::Warning},
    {"unreadable", Severity::Warning},
};

class Verifier final : public OutputVisitor {
 public:
  Verifier(const std::function<void(const Finding&)>& report, std::uint64_t total_items)
      : report_(report), progress_("verify", total_items) {}

  void add(std::string code, std::string path, std::string detail = {}) {
    const auto severity = severity_of(code);
    Finding f{severity, std::move(code), std::move(path), std::move(detail)};
    (severity == Severity::Error ? summary_.errors : summary_.warnings) += 1;
    summary_.codes[f.code] += 1;
    progress_.clear();
    report_(f);
  }
  void error(std::string code, std::string path, std::string detail = {}) {
    add(std::move(code), std::move(path), std::move(detail));
  }

  // A served file or folder that a web server running as another user could not read.
  void check_mode(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & S_IXOTH) == 0)
        add("unreadable", path.empty() ? "./" : path + "/",
            fmt::format("folder mode {}: another user cannot enter it", mode_text(st.st_mode)));
    } else if ((st.st_mode & S_IROTH) == 0) {
      add("unreadable", path,
          fmt::format("mode {}: another user cannot read it", mode_text(st.st_mode)));
    }
  }

  // Opens a regular file that must be there; reports what stands there instead. -1 when nothing
  // can be checked.
  int open_served_file(int dir, const char* name, const std::string& path, const char* missing_code,
                       const char* wrong_code, struct stat* st) {
    int fd;
    do {
      fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      struct stat lst;
      if (err == ENOENT)
        error(missing_code, path);
      else if (err == ELOOP && ::fstatat(dir, name, &lst, AT_SYMLINK_NOFOLLOW) == 0)
        error(wrong_code, path, "a symbolic link stands there (not followed)");
      else
        error("read-error", path, IoError::from_errno(err).to_string());
      return -1;
    }
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
      error(wrong_code, path,
            S_ISDIR(st->st_mode) ? "a folder stands there" : "not a regular file");
      ::close(fd);
      return -1;
    }
    check_mode(path, *st);
    return fd;
  }

  void check_boot_pack(const DirFd& root, const BootPackV2& expected) {
    const std::string name(OutputLayout::kBootPackName);
    struct stat st;
    const int fd =
        open_served_file(root.get(), name.c_str(), name, "missing-boot-pack", "bad-boot-pack", &st);
    if (fd < 0) return;
    ++summary_.files;
    // What can be judged without reading the file goes first: its size, and a hole where the
    // archive's namespace table and index lie. A bake writes the archive whole, and a block of
    // zeros there is no namespace record or index record, so a sparse file claiming millions of
    // records is reported without reading its gigabytes.
    if (static_cast<std::uint64_t>(st.st_size) != expected.size) {
      error("boot-pack-size", name,
            fmt::format("{} bytes, the manifest says {}", st.st_size, expected.size));
      ::close(fd);
      return;
    }
    if (auto hole = hole_in_index(fd, static_cast<std::uint64_t>(st.st_size))) {
      error("bad-boot-pack", name, *hole);
      ::close(fd);
      return;
    }
    std::uint64_t got = 0;
    int err = 0;
    const bool read_ok = hash_file(fd, sha_, &got, &err);
    summary_.bytes += got;
    if (!read_ok) {
      error("read-error", name, IoError::from_errno(err).to_string());
    } else if (got != expected.size) {
      error("boot-pack-size", name,
            fmt::format("{} bytes, the manifest says {}", got, expected.size));
    } else if (const auto digest = sha256_hex(sha_.finish()); digest != expected.sha256) {
      error("boot-pack-digest", name,
            fmt::format("SHA-256 {}, the manifest says {}", digest, expected.sha256));
    } else {
      // The archive reader opens by path: the descriptor's own path names the file already
      // opened without following a link.
      auto reader = QfaReader::open(fmt::format("/proc/self/fd/{}", fd));
      if (!reader)
        error("bad-boot-pack", name, reader.error().to_string());
      else if (auto problem = check_boot_archive(*reader, fd, zstd_))
        error("bad-boot-pack", name, *problem);
    }
    ::close(fd);
  }

  void folder(const std::string& rel, const struct stat& st) override { check_mode(rel, st); }

  void shard(int dir, const char* name, const std::string& rel,
             const ShardTable::Slot& expected) override {
    ++summary_.files;
    struct stat st;
    const int fd = open_served_file(dir, name, rel, "missing-shard", "not-a-file", &st);
    if (fd < 0) return;
    if (static_cast<std::uint64_t>(st.st_size) != expected.size) {
      error("size-mismatch", rel,
            fmt::format("{} bytes, the catalog says {}", st.st_size, expected.size));
      ::close(fd);
      return;
    }
    std::uint64_t got = 0;
    int err = 0;
    const bool read_ok = hash_file(fd, sha_, &got, &err);
    ::close(fd);
    summary_.bytes += got;
    progress_.tick(got);
    if (!read_ok) return error("read-error", rel, IoError::from_errno(err).to_string());
    const Sha256Digest digest = sha_.finish();
    const bool full = version_ == 1;
    const bool same = full ? digest == expected.key
                           : std::equal(digest.begin(), digest.begin() + 16, expected.key.begin());
    if (!same)
      error("digest-mismatch", rel,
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
      if (errno == EINVAL) return error("wrong-link", rel, "not a symbolic link");
      return error("read-error", rel, IoError::from_errno(errno).to_string());
    }
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target != expected_target)
      error("wrong-link", rel,
            fmt::format("points at {}, should point at {}", quote(target), expected_target));
  }

  void unreached(int, const char*, const Unreached& u) override {
    if (suppress_unreferenced_shards_ && u.bake_made && !u.leftover &&
        OutputLayout::in_shards(u.rel))
      return;
    const std::string path = u.is_dir ? u.rel + "/" : u.rel;
    if (u.not_looked_into)
      add("unreferenced", path,
          fmt::format("not looked into: more than {} folders below shards/ that nothing reaches",
                      kMaxUnreachedFolders));
    else if (u.leftover)
      add("leftover", path, "left by an interrupted run");
    else if (u.bake_made)
      add("unreferenced", path);
    else
      add("unreferenced", path, "not a name a bake makes");
  }

  bool folder_link(const std::string& rel, const std::string& target, bool inside) override {
    if (!inside) {
      error("outside-link", rel,
            fmt::format("-> {} leaves the folder (not followed)", quote(target)));
      unknown_.insert(rel + "/");
    }
    return inside;
  }

  void walk_error(const std::string& rel, const IoError& e) override {
    error("read-error", rel.empty() ? "./" : rel + "/", e.to_string());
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
  auto root = DirFd::open(dir);
  if (!root)
    return std::unexpected(
        ToolError::io(fmt::format("open {}: {}", quote_path(dir), root.error().to_string())));
  auto lock = lock_folder(*root, dir, FolderLock::Mode::Shared, [&](std::optional<long> holder) {
    return ToolError::output_folder(fmt::format(
        "{} is being written by a bake or prune{} (its lock {} is held): try again when that run "
        "has finished",
        quote_path(dir), holder ? fmt::format(" (process {})", *holder) : "",
        OutputLayout::kLockName));
  });
  if (!lock) return std::unexpected(std::move(lock).error());
  struct stat st;
  if (::fstatat(root->get(), std::string(OutputLayout::kManifestName).c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT)
    return std::unexpected(ToolError::output_folder(fmt::format(
        "{} is not the output folder of a bake: it has no manifest.json", quote_path(dir))));

  std::vector<LoadProblem> problems;
  std::uint64_t catalog_bytes = 0;
  auto expected = load_expected_folder(*root, problems, &catalog_bytes);
  std::uint64_t total = 0;
  if (expected) {
    total = expected->shards.size();
    for (const auto& ns : expected->namespaces) total += ns.entries.size();
  }
  Verifier v(report, total);
  v.summary().files += 1;  // manifest.json
  if (!expected) {
    v.error(expected.error().code, expected.error().path, expected.error().detail);
    return v.summary();
  }
  v.check_mode(std::string(OutputLayout::kManifestName), st);
  v.set_version(expected->manifest.version);
  v.summary().files += expected->namespaces.size();
  v.summary().bytes += catalog_bytes;
  v.check_boot_pack(*root, expected->manifest.boot_pack);
  for (const auto& p : problems) v.error(p.code, p.path, p.detail);
  // Shards that only an unreadable catalog reaches would show as unreferenced: the catalog's
  // own finding says enough.
  if (!problems.empty()) v.suppress_unreferenced_shards();
  for (const auto& ns : expected->namespaces) {
    if (!ns.catalog_ok) continue;
    struct stat cst;
    const std::string file = OutputLayout::catalog_path_of_slug(ns.slug);
    if (::fstatat(root->get(), file.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0)
      v.check_mode(file, cst);
  }

  walk_output(*root, *expected, v);

  // What the walk never met, in path order.
  std::vector<std::pair<std::string, std::string>> missing;  // path, code
  expected->shards.for_each([&](const ShardTable::Slot& s) {
    if (!s.seen)
      missing.emplace_back(shard_path(expected->manifest.version, s.key), "missing-shard");
  });
  for (const auto& ns : expected->namespaces)
    for (std::size_t i = 0; i < ns.entries.size(); ++i)
      if (!ns.seen[i])
        missing.emplace_back(OutputLayout::link_path_of_slug(ns.slug, ns.entries[i].file_id),
                             "missing-link");
  std::ranges::sort(missing);
  for (auto& [path, code] : missing)
    if (!v.below_unknown(path)) v.error(code, path);
  v.progress().clear();
  return v.summary();
}

std::string format_finding(const Finding& f) {
  std::string line = f.code + " " + listed_path(f.path);
  if (!f.detail.empty()) line += " " + f.detail;
  return line;
}

std::string format_finding_json(const Finding& f) {
  std::string out = "{\"severity\":";
  append_json_string(out, f.severity == Severity::Error ? "error" : "warning");
  out += ",\"code\":";
  append_json_string(out, f.code);
  out += ",\"path\":";
  append_json_string(out, lossy_utf8(f.path));
  out += ",\"detail\":";
  append_json_string(out, lossy_utf8(f.detail));
  out += "}";
  return out;
}

namespace {
// "code n, code n" for the codes of one severity.
std::string code_counts(const VerifySummary& s, bool errors) {
  std::string out;
  for (const auto& [code, n] : s.codes) {
    const bool is_warning = severity_of(code) == Finding::Severity::Warning;
    if (is_warning == errors) continue;
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", code, n);
  }
  return out;
}
}  // namespace

std::span<const FindingCode> finding_codes() {
  return kFindingCodes;
}

Finding::Severity severity_of(std::string_view code) {
  for (const auto& c : kFindingCodes)
    if (c.code == code) return c.severity;
  return Finding::Severity::Error;
}

std::string format_summary(const VerifySummary& s) {
  std::string line =
      fmt::format("verify: {} files, {} bytes checked: {} errors", s.files, s.bytes, s.errors);
  if (s.errors) line += " (" + code_counts(s, true) + ")";
  line += fmt::format(", {} warnings", s.warnings);
  if (s.warnings) line += " (" + code_counts(s, false) + ")";
  return line;
}

std::string format_summary_json(const VerifySummary& s) {
  std::string out = fmt::format(
      "{{\"summary\":{{\"files\":{},\"bytes\":{},\"errors\":{},\"warnings\":{},\"codes\":{{",
      s.files, s.bytes, s.errors, s.warnings);
  bool first = true;
  for (const auto& [code, n] : s.codes) {
    if (!first) out += ",";
    first = false;
    append_json_string(out, code);
    out += fmt::format(":{}", n);
  }
  out += "}}}";
  return out;
}

int run_verify_command(const VerifyOptions& options) {
  auto summary = verify_output(options.dir, [&](const Finding& f) {
    fmt::print("{}\n", options.json ? format_finding_json(f) : format_finding(f));
  });
  if (!summary) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", summary.error().render());
    return kExitNotChecked;
  }
  fmt::print("{}\n", options.json ? format_summary_json(*summary) : format_summary(*summary));
  const bool failed = summary->errors != 0 || (options.strict && summary->warnings != 0);
  return failed ? kExitFailure : kExitSuccess;
}

}  // namespace pak
