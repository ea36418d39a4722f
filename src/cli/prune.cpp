#include "cli/prune.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "cli/exit_status.hpp"
#include "common/text.hpp"
#include "manifest/json_writer.hpp"
#include "store/output_folder.hpp"
#include "store/output_layout.hpp"
#include "store/output_tree.hpp"

namespace pak {

namespace {

// The order of removal: nothing a served link points at goes before the link itself.
enum class Category { Link, Shard, Catalog, Leftover, Folder };

struct Removal {
  Category category;
  std::string rel;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::size_t depth = 0;
};

class Collector final : public OutputVisitor {
 public:
  explicit Collector(const std::function<void(const std::string&)>& kept) : kept_(kept) {}

  void folder(const std::string&, const struct stat&) override {}
  void shard(int, const char*, const std::string&, const ShardTable::Slot&) override {}
  void link(int, const char*, const std::string&, const std::string&) override {}
  bool folder_link(const std::string&, const std::string&, bool) override {
    return false;  // prune never walks through a link
  }
  void walk_error(const std::string& rel, const IoError& e) override {
    if (!failure_)
      failure_ = fmt::format("read {}: {}", quote(rel.empty() ? "." : rel), e.to_string());
  }

  void unreached(int, const char*, const Unreached& u) override {
    const bool removable = u.bake_made && (!u.is_dir || u.removable);
    if (!removable) {
      ++kept_count_;
      kept_(u.is_dir ? u.rel + "/" : u.rel);
      return;
    }
    Removal r;
    r.rel = u.rel;
    r.is_dir = u.is_dir;
    r.size = u.size;
    r.depth = static_cast<std::size_t>(std::ranges::count(u.rel, '/'));
    if (u.is_dir)
      r.category = Category::Folder;
    else if (u.leftover)
      r.category = Category::Leftover;
    else if (OutputLayout::in_catalogs(u.rel))
      r.category = Category::Catalog;
    else if (u.is_link)
      r.category = Category::Link;
    else
      r.category = Category::Shard;
    removals_.push_back(std::move(r));
  }

  std::vector<Removal>& removals() { return removals_; }
  const std::optional<std::string>& failure() const { return failure_; }
  std::uint64_t kept_count() const { return kept_count_; }

 private:
  const std::function<void(const std::string&)>& kept_;
  std::vector<Removal> removals_;
  std::optional<std::string> failure_;
  std::uint64_t kept_count_ = 0;
};

ToolError refusal(const std::filesystem::path& dir, const std::string& why,
                  ToolError::Category category = ToolError::Category::OutputFolder) {
  return ToolError::validation(fmt::format("cannot prune {}: {}", quote_path(dir), why), category);
}

// Removes `rel` below `root`, opening each folder on the way without following a link.
IoResult<void> remove_below(const DirFd& root, const std::string& rel, bool is_dir) {
  int dir = ::dup(root.get());
  if (dir < 0) return std::unexpected(IoError::from_errno(errno));
  std::string_view path = rel;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    const std::string part(path.substr(0, slash));
    path.remove_prefix(slash + 1);
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) return std::unexpected(IoError::from_errno(err));
    dir = next;
  }
  const int r = ::unlinkat(dir, std::string(path).c_str(), is_dir ? AT_REMOVEDIR : 0);
  const int err = errno;
  ::close(dir);
  if (r != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

}  // namespace

ToolResult<PruneResult> prune_output(const std::filesystem::path& dir, bool dry_run,
                                     const std::function<void(const std::string&)>& removed,
                                     const std::function<void(const std::string&)>& kept) {
  auto root = DirFd::open(dir);
  if (!root)
    return std::unexpected(
        ToolError::io(fmt::format("open {}: {}", quote_path(dir), root.error().to_string())));
  auto lock = lock_folder(*root, dir, FolderLock::Mode::Exclusive, [&](std::optional<long> holder) {
    return refusal(dir, fmt::format("it is being written or checked by another run{} (its "
                                    "lock {} is held); try again when that run has finished",
                                    holder ? fmt::format(" (process {})", *holder) : "",
                                    OutputLayout::kLockName));
  });
  if (!lock) return std::unexpected(std::move(lock).error());
  struct stat st;
  if (::fstatat(root->get(), OutputLayout::kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(refusal(
        dir, fmt::format("a publication is pending ({}): run a bake into this folder first to "
                         "finish or undo it",
                         OutputLayout::kJournalName)));
  if (::fstatat(root->get(), std::string(OutputLayout::kManifestName).c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT)
    return std::unexpected(
        refusal(dir, "it is not the output folder of a bake: it has no manifest.json"));

  std::vector<LoadProblem> problems;
  std::uint64_t catalog_bytes = 0;
  auto expected = load_expected_folder(*root, problems, &catalog_bytes);
  if (!expected)
    return std::unexpected(
        refusal(dir, fmt::format("{}: {}", expected.error().path, expected.error().detail)));
  // Without every catalog nothing tells which shards are still reached.
  if (!problems.empty()) {
    const auto& p = problems.front();
    return std::unexpected(
        refusal(dir, fmt::format("{} {}{}{}: a bake must rewrite it first", p.code, p.path,
                                 p.detail.empty() ? "" : ": ", p.detail)));
  }

  Collector collector(kept);
  walk_output(*root, *expected, collector);
  if (collector.failure())
    return std::unexpected(refusal(dir, *collector.failure(), ToolError::Category::Io));

  auto& list = collector.removals();
  std::ranges::sort(list, [](const Removal& a, const Removal& b) {
    if (a.category != b.category) return a.category < b.category;
    if (a.category == Category::Folder && a.depth != b.depth) return a.depth > b.depth;
    return a.rel < b.rel;
  });
  PruneResult result;
  result.kept = collector.kept_count();
  for (const Removal& r : list) {
    if (!dry_run)
      if (auto gone = remove_below(*root, r.rel, r.is_dir); !gone)
        return std::unexpected(ToolError::io(
            fmt::format("remove {}: {}", quote_path(dir / r.rel), gone.error().to_string())));
    ++result.paths;
    result.bytes += r.size;
    removed(r.is_dir ? r.rel + "/" : r.rel);
  }
  return result;
}

std::string format_prune_summary_json(const PruneResult& r, bool dry_run) {
  return fmt::format(R"({{"summary":{{"paths":{},"bytes":{},"kept":{},"dry_run":{}}}}})", r.paths,
                     r.bytes, r.kept, dry_run);
}

namespace {

constexpr std::string_view kNotBakeMade = "not a name a bake makes";

// {"key":"PATH"} or {"key":"PATH","detail":"..."}: paths that are not UTF-8 are shown lossily,
// as verify's JSON shows them.
std::string json_path_line(std::string_view key, const std::string& path,
                           std::string_view detail = {}) {
  std::string out = "{";
  append_json_string(out, key);
  out += ":";
  append_json_string(out, lossy_utf8(path));
  if (!detail.empty()) {
    out += ",\"detail\":";
    append_json_string(out, detail);
  }
  out += "}\n";
  return out;
}

}  // namespace

int run_prune_command(const PruneOptions& options) {
  // The NUL form holds nothing but paths, so its summary goes where the left-alone lines go.
  std::FILE* summary_stream = options.null_separated ? stderr : stdout;
  // The left-alone lines are gathered and written in blocks: standard error is unbuffered, and a
  // folder can hold a million foreign names. They are all out before the first path is listed.
  std::string left_alone;
  const auto flush_left_alone = [&] {
    if (left_alone.empty()) return;
    std::fwrite(left_alone.data(), 1, left_alone.size(), stderr);
    left_alone.clear();
  };
  auto result = prune_output(
      options.dir, options.dry_run,
      [&](const std::string& path) {
        flush_left_alone();
        if (options.json) {
          fmt::print("{}", json_path_line(options.dry_run ? "would_remove" : "removed", path));
        } else if (options.null_separated) {
          fmt::print("{}", path);
          fmt::print("{}", '\0');
        } else {
          fmt::print("{}\n", listed_path(path));
        }
      },
      [&](const std::string& path) {
        if (options.json) {
          fmt::print("{}", json_path_line("left_alone", path, kNotBakeMade));
          return;
        }
        fmt::format_to(std::back_inserter(left_alone), "prune: left alone {}: {}\n", quote(path),
                       kNotBakeMade);
        if (left_alone.size() >= 64 * 1024) flush_left_alone();
      });
  flush_left_alone();
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", result.error().render());
    return kExitFailure;
  }
  std::fflush(stdout);
  if (options.json)
    fmt::print("{}\n", format_prune_summary_json(*result, options.dry_run));
  else
    fmt::print(summary_stream, "prune: {} paths, {} bytes {}\n", result->paths, result->bytes,
               options.dry_run ? "would be removed" : "removed");
  return kExitSuccess;
}

}  // namespace pak
