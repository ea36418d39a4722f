// The schema-2 lookups written: the convention links (write_convention_symlinks) and catalogs.
#include "bake/links_catalogs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common/progress.hpp"
#include "common/split_in_two.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/catalog_reader.hpp"
#include "manifest/digest.hpp"
#include "store/bounded_read.hpp"
#include "store/store.hpp"

namespace pak {

ToolResult<void> check_namespace_slugs(const BundleMap& bundle) {
  std::map<std::string, std::string_view> first_label_of_slug;
  for (const auto& ns : bundle.labels()) {  // byte-wise ascending
    const auto label = ns.as_str();
    auto slug = namespace_slug(label);
    if (slug == "." || slug == "..")
      return std::unexpected(ToolError::input(fmt::format(
          "namespace {} has the slug {}, which is not a folder name", quote(label), quote(slug))));
    auto [it, inserted] = first_label_of_slug.emplace(slug, label);
    if (!inserted)
      return std::unexpected(ToolError::input(fmt::format(
          "namespaces {} and {} share the slug {}", quote(it->second), quote(label), quote(slug))));
  }
  return {};
}

namespace {

// The largest catalog of `links` entries: a 16-byte header, at most 31 bytes per record (5 for
// the id delta, the 16-byte prefix, 10 for the size), then the CRC-32 and the trailer.
std::uint64_t max_catalog_bytes(std::uint64_t links) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;
  return links > kLimit / 31 ? kLimit : 24 + 31 * links;
}

// The entries of the published catalog at `catalog` when `previous` vouches that each of their
// links stands in the folder `st` describes; empty otherwise.
std::vector<CatalogEntry> links_standing(const LinkLedger& previous, const std::string& slug,
                                         const struct stat& st, const DirFd& root,
                                         const std::vector<CatalogEntry>* published) {
  const auto* f = previous.find(slug);
  if (!f || !LinkLedger::unchanged(*f, st)) return {};
  // The published set has read this catalog already when the run writes an upload list.
  if (published) {
    if (published->size() != f->links || link_set_digest(*published) != f->digest) return {};
    return *published;
  }
  auto catalogs = root.open_beneath(OutputLayout::kCatalogDir);
  if (!catalogs) return {};
  const auto name = slug + std::string(OutputLayout::kFileSuffix);
  const auto bytes =
      read_regular_file_at(catalogs->get(), name.c_str(), max_catalog_bytes(f->links));
  if (!bytes) return {};
  auto decoded = decode_catalog(*bytes);
  if (!decoded || decoded->entries.size() != f->links ||
      link_set_digest(decoded->entries) != f->digest)
    return {};
  return std::move(decoded->entries);
}

bool same_ctime(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The clock a folder's change time is taken from: the kernel's coarse clock, one step a tick.
timespec change_clock() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

// Waits until the change clock has moved past `t`, and returns its time then: every change made
// from then on gets a later change time than any made before `t`. Nothing after 100 ms (a clock
// set back), and nothing is recorded then.
std::optional<timespec> wait_past(const timespec& t) {
  for (int i = 0; i < 100; ++i) {
    const timespec now = change_clock();
    if (earlier(t, now)) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// A link folder as the links phase left it, for the ledger.
struct LinkFolder {
  std::string slug;
  const std::vector<CatalogEntry>* entries;
  struct stat start;  // before the phase worked in it
  timespec looked;    // the change clock just before `start` was taken
  bool changed;       // the run created or replaced a link in it
};

// Records in `next` each folder whose links the run knows to stand as `entries` say, at a change
// time any later change will differ from. Looked at once after the whole phase, when the change
// clock has moved past the run's last change: a folder the run did not change, whose change time
// is still the one it had at the start (and was already in the past then), is recorded as it is;
// any other has every link read back, and is recorded when each matches and its change time did
// not move while they were read and is older than the wait. So whatever another program does to a
// folder at any moment of the phase either shows in the read-back or gives the folder a later
// change time than the one recorded.
void record_link_folders(std::vector<LinkFolder>& folders, const DirFd& shards, LinkLedger& next) {
  timespec end{};
  ::clock_gettime(CLOCK_REALTIME, &end);
  const auto settled = wait_past(end);
  if (!settled) return;
  for (auto& f : folders) {
    auto dir = shards.open_beneath(f.slug);
    struct stat st;
    if (!dir || ::fstat(dir->get(), &st) != 0 || !earlier(st.st_ctim, *settled)) continue;
    bool same = !f.changed && st.st_dev == f.start.st_dev && st.st_ino == f.start.st_ino &&
                same_ctime(st, f.start) && earlier(f.start.st_ctim, f.looked);
    if (!same) {
      // One readlinkat per link, the two halves of the catalog at once.
      std::atomic<bool> differs{false};
      split_in_two(f.entries->size(), [&](std::size_t from, std::size_t to) {
        OutputLayout::LinkTarget target;
        OutputLayout::LinkName name;
        for (std::size_t k = from; k < to && !differs.load(std::memory_order_relaxed); ++k) {
          const auto& entry = (*f.entries)[k];
          target.point_at(entry.digest_prefix);
          OutputLayout::link_name(entry.file_id, name);
          if (!symlink_matches_at(*dir, name.data(), target.text()))
            differs.store(true, std::memory_order_relaxed);
        }
      });
      same = !differs.load();
      struct stat after;
      same = same && ::fstat(dir->get(), &after) == 0 && same_ctime(after, st);
    }
    if (same) next.add(std::move(f.slug), *f.entries, st);
  }
}

}  // namespace

ToolResult<void> write_convention_symlinks(const RecordMap& records, OutputFolder& out,
                                           const LinkLedger& previous, LinkLedger& next,
                                           const PublishedSet& published, ChangeList& changes) {
  const auto& layout = out.layout();
  std::size_t total = 0;
  for (const auto& [label, entries] : records) total += entries.size();
  Progress progress("links", total, Progress::Rate::Files);
  bool look_first = false;  // while the last link already stood there (a re-run)
  OutputLayout::LinkTarget target;
  OutputLayout::LinkName name;
  std::vector<LinkFolder> folders;
  folders.reserve(records.size());
  for (const auto& [label, entries] : records) {
    const auto folder = OutputLayout::link_dir(label);
    const auto dir_path = layout.path(folder);
    auto slug = namespace_slug(label);
    auto dir = PAK_TRY(out.shards_sub_dir(slug, "create symlink ns dir"));
    const timespec looked = change_clock();
    struct stat st;
    if (::fstat(dir.get(), &st) != 0)
      return std::unexpected(
          ToolError::io(fmt::format("create symlink ns dir {}: {}", quote_path(dir_path),
                                    IoError::from_errno(errno).to_string())));
    // The links the folder is known to hold already, ascending by id like `entries`.
    const auto standing = links_standing(previous, slug, st, out.root(), published.catalog(label));
    bool changed = false;
    auto known = standing.begin();
    for (const auto& entry : entries) {
      while (known != standing.end() && known->file_id < entry.file_id) ++known;
      if (known != standing.end() && known->file_id == entry.file_id &&
          known->digest_prefix == entry.digest_prefix) {
        look_first = true;
        if (published.new_link(label, entry.file_id, entry.digest_prefix)) {
          OutputLayout::link_name(entry.file_id, name);
          PAK_CHECK(changes.add(folder, name.data()));
        }
        progress.tick(0);
        continue;
      }
      target.point_at(entry.digest_prefix);
      OutputLayout::link_name(entry.file_id, name);
      auto r = store_symlink_at(dir, name.data(), target.text(), look_first);
      if (!r)
        return std::unexpected(
            ToolError::io(fmt::format("symlink {} -> {}: {}", quote_path(dir_path / name.data()),
                                      target.text(), r.error().to_string())));
      if (*r != StoreOutcome::Kept) changed = true;
      if (*r != StoreOutcome::Kept || published.new_link(label, entry.file_id, entry.digest_prefix))
        PAK_CHECK(changes.add(folder, name.data()));
      look_first = *r != StoreOutcome::Created;
      progress.tick(0);
    }
    folders.push_back(LinkFolder{std::move(slug), &entries, st, looked, changed});
  }
  progress.clear();
  record_link_folders(folders, *PAK_TRY(out.shards_dir()), next);
  return {};
}

ToolResult<void> stage_link_ledger(const LinkLedger& ledger, RootFiles& root_files) {
  // Two ticks of the slowest kernel clock (100 Hz).
  wait_past_recorded_changes(ledger, 20);
  return root_files.stage_bytes(OutputLayout::Published::LinkLedger, OutputLayout::kLinkLedgerName,
                                bytes_of(ledger.text()));
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(RecordMap records, OutputFolder& out,
                                                              RootFiles& root_files) {
  constexpr auto kind = OutputLayout::Published::Catalog;
  const auto& layout = root_files.layout();
  PAK_CHECK(out.catalog_dir());
  std::vector<std::string> labels;
  for (const auto& [label, entries] : records) labels.push_back(label);
  std::ranges::sort(labels);  // std::string compares as unsigned bytes

  std::size_t total = 0;
  for (const auto& [label, entries] : records) total += entries.size();
  Progress progress("catalogs", total, Progress::Rate::Files);
  for (auto& [label, entries] : records) {
    const std::size_t files = entries.size();
    const NamespaceCatalog catalog(label, 0, std::move(entries));
    const auto path = OutputLayout::catalog_path(label);
    auto temp = PAK_TRY(root_files.stage(kind, path));
    auto written = catalog.write_to(temp.fd.get());
    if (auto r = close_after_write(std::move(temp.fd), std::move(written)); !r)
      return std::unexpected(ToolError::io(fmt::format(
          "write catalog {}: {}", quote_path(layout.path(path)), r.error().to_string())));
    progress.tick(0, files);
  }
  return labels;
}

}  // namespace pak
