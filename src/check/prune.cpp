// The prune engine: a visitor of the folder's walk that collects what nothing reaches, sorted
// into a safe order of removal, and the driver that removes it.
#include "check/prune.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "check/expected_folder.hpp"
#include "check/expected_generations.hpp"
#include "check/open_for_check.hpp"
#include "check/output_tree.hpp"
#include "common/text.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

// The order of removal: nothing a served link points at goes before the link itself.
enum class Category { Index, Link, Shard, Catalog, Leftover, Folder };

// One unreached entry that prune will remove; depth is the number of '/' in rel, so "shards/ab/"
// has depth 1 and "shards/" depth 0.
struct Removal {
  Category category;
  std::string rel;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::size_t depth = 0;
};

// Gathers only what the walk reports as unreached, since reached shards, links and folders stay
// and need no record.
class Collector final : public OutputVisitor {
 public:
  // Only a reference to the callback is kept, so the callback must outlive the collector;
  // prune_output's own parameter does.
  explicit Collector(const std::function<void(const std::string&)>& kept) : kept_(kept) {}

  void folder(const std::string&, const struct stat&) override {}
  void shard(int, const char*, const std::string&, const ShardTable::Slot&) override {}
  void link(int, const char*, const std::string&, const std::string&) override {}
  bool folder_link(const std::string&, const std::string&, bool) override {
    return false;  // prune never walks through a link
  }
  // Only the first read error is kept as the message. The walk goes on, but prune_output then
  // refuses before removing anything.
  void walk_error(const std::string& rel, const IoError& e) override {
    if (!failure_)
      failure_ = fmt::format("read {}: {}", quote(rel.empty() ? "." : rel), e.to_string());
  }

  void unreached(int, const char*, const Unreached& u) override {
    // A folder is removable only if it is bake-made and every entry below it is bake-made. A
    // folder holding one foreign file is therefore kept, listed with a trailing '/', while its
    // bake-made contents are still removed.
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
    // The tests run in this order, so a leftover inside catalogs counts as Leftover and a link
    // inside generations counts as Index.
    if (u.is_dir)
      r.category = Category::Folder;
    else if (u.leftover)
      r.category = Category::Leftover;
    else if (OutputLayout::in_catalogs(u.rel))
      r.category = Category::Catalog;
    else if (OutputLayout::in_generations(u.rel))
      r.category = Category::Index;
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

// Removes `rel` below `root`, opening its folder without following a link on the way.
IoResult<void> remove_below(const DirFd& root, const std::string& rel, bool is_dir) {
  // The path is split at its last slash: "shards/ab/x" gives folder "shards/ab" and name "x", and
  // "manifest.json" gives an empty folder and the whole name.
  const auto slash = rel.rfind('/');
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto dir = root.open_beneath(folder);
  if (!dir) return std::unexpected(dir.error());
  // With AT_REMOVEDIR, unlinkat removes only an empty folder, which is why folders sort last and
  // deepest first.
  if (::unlinkat(dir->get(), name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) return os_error(errno);
  return {};
}

}  // namespace

ToolResult<PruneResult> prune_output(const std::filesystem::path& dir, bool dry_run,
                                     const Retention& retention,
                                     const std::function<void(const std::string&)>& removed,
                                     const std::function<void(const std::string&)>& kept) {
  auto folder = open_folder_for_check(dir, CheckRun::Prune);
  if (!folder) return std::unexpected(std::move(folder).error());
  const DirFd& root = folder->root;

  std::vector<LoadProblem> problems;
  std::uint64_t catalog_bytes = 0;
  // A failure to load the manifest refuses at once. Any load problem refuses too, but only the
  // first one is named.
  auto expected = load_expected_folder(root, problems, &catalog_bytes);
  if (!expected)
    return std::unexpected(
        prune_refusal(dir, fmt::format("{}: {}", expected.error().path, expected.error().detail)));
  // Without every catalog nothing tells which shards are still reached.
  if (!problems.empty()) {
    const auto& p = problems.front();
    return std::unexpected(
        prune_refusal(dir, fmt::format("{} {}{}{}: a bake must rewrite it first", code_text(p.code),
                                       p.path, p.detail.empty() ? "" : ": ", p.detail)));
  }

  // Only what no retained generation reaches goes; a generation that cannot be read could reach
  // anything.
  std::vector<GenerationProblem> generation_problems;
  // The predicate decides, per history entry and its position, which generations the retention
  // keeps.
  const auto generations = load_generations(
      root, *expected,
      [&](const HistoryEntry& g, std::size_t position) { return retained(retention, g, position); },
      generation_problems);
  // One unreadable retained generation is enough to refuse, because its reach is unknown.
  if (!generation_problems.empty()) {
    const auto& p = generation_problems.front();
    return std::unexpected(prune_refusal(
        dir, fmt::format("{}{}: {}: verify names what is wrong; a bake records the folder's "
                         "current publication again, and a smaller retention leaves an older "
                         "generation out",
                         p.path, p.detail.empty() ? "" : ": " + p.detail,
                         p.current ? "the current generation" : "a retained generation")));
  }
  Collector collector(kept);
  // Nothing is removed during the walk; the list is acted on only after the walk has finished
  // without error.
  walk_output(root, *expected, collector);
  if (collector.failure())
    return std::unexpected(prune_refusal(dir, *collector.failure(), ToolError::Category::Io));

  auto& list = collector.removals();
  // Entries order by Category first, then deeper folders before shallower ones, then by path. For
  // example, "shards/ab/" (depth 1) goes before "shards/" (depth 0).
  std::ranges::sort(list, [](const Removal& a, const Removal& b) {
    if (a.category != b.category) return a.category < b.category;
    if (a.category == Category::Folder && a.depth != b.depth) return a.depth > b.depth;
    return a.rel < b.rel;
  });
  PruneResult result;
  result.kept = collector.kept_count();
  for (const auto& g : generations.loaded) result.retained.push_back(g.entry);
  for (const Removal& r : list) {
    // A dry run still counts every entry and hands it to removed, so its result matches what a
    // real run would remove.
    if (!dry_run)
      if (auto gone = remove_below(root, r.rel, r.is_dir); !gone)
        return std::unexpected(ToolError::io(
            fmt::format("remove {}: {}", quote_path(dir / r.rel), gone.error().to_string())));
    // The counters advance only after a successful removal. A later failure returns the error
    // instead of this result, and the earlier removals are not undone.
    ++result.paths;
    result.bytes += r.size;
    removed(r.is_dir ? r.rel + "/" : r.rel);
  }
  return result;
}

}  // namespace pak
