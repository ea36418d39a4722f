#include "bake/bake.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "bake/boot_pack.hpp"
#include "bake/clock.hpp"
#include "bake/generation.hpp"
#include "bake/input.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/digest.hpp"
#include "store/store.hpp"

namespace pak {

namespace {

// Times one phase of a bake into a debug-level record of the "pak_slicer" target.
class PhaseTimer {
 public:
  explicit PhaseTimer(const char* phase)
      : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer() {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    log::get("pak_slicer")->debug("phase {}: {:.3f} s", phase_, secs);
  }

 private:
  const char* phase_;
  std::chrono::steady_clock::time_point start_;
};

// A set of digests (or digest prefixes): open addressing over the digest's own first 8 bytes,
// which are already uniformly spread. N bytes per slot, at most half full.
template <std::size_t N>
class DigestSet {
 public:
  using Key = std::array<std::uint8_t, N>;
  // True when the key was not in the set before.
  bool insert(const Key& p) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (insert_into(slots_, p)) {
      ++size_;
      return true;
    }
    return false;
  }
  std::uint64_t size() const { return size_; }

 private:
  struct Slot {
    Key prefix;
    bool used;
  };
  static std::uint64_t hash(const Key& p) {
    std::uint64_t h;
    std::memcpy(&h, p.data(), sizeof h);
    return h;
  }
  static bool insert_into(std::vector<Slot>& slots, const Key& p) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(p) & mask;; i = (i + 1) & mask) {
      if (!slots[i].used) {
        slots[i] = Slot{p, true};
        return true;
      }
      if (slots[i].prefix == p) return false;
    }
  }
  void grow() {
    std::vector<Slot> bigger(std::max<std::size_t>(1024, slots_.size() * 2));
    for (const auto& s : slots_)
      if (s.used) insert_into(bigger, s.prefix);
    slots_ = std::move(bigger);
  }
  std::vector<Slot> slots_;
  std::uint64_t size_ = 0;
};

// Writes manifest.json under a temporary name; it is published with the other root files.
ToolResult<void> stage_manifest(const std::string& json, RootFiles& root_files) {
  return root_files.stage_bytes(OutputLayout::Published::Manifest,
                                std::string(OutputLayout::kManifestName), bytes_of(json));
}

// Stores one shard per distinct key (the first KeyBytes bytes of the content's digest): in the
// shards folder for the whole digest, in a prefix folder below it for a 16-byte prefix.
//
// Every file is hashed first: `on_item(i, item, digest)` sees each bundle item in bundle order and
// records its digest, and `key_at(i)` gives the key of item i back from that record. Then the
// contents not stored before are stored folder by folder, prefix folders in ascending order and
// bundle order inside each: a file system creates a folder's files much more cheaply together
// than spread one by one over 256 folders. The plan costs one bit per file and four bytes per
// distinct content. Every name created or replaced, and every one `published` did not reach, goes
// to `changes`. Returns the number of distinct keys.
template <std::size_t KeyBytes, class OnItem, class KeyAt>
ToolResult<std::uint64_t> store_shards(const BundleMap& bundle, OutputFolder& out,
                                       const StoreOptions& options, ChangeList& changes,
                                       OnItem&& on_item, KeyAt&& key_at) {
  using Key = std::array<std::uint8_t, KeyBytes>;
  constexpr bool kInPrefixDirs = KeyBytes == std::tuple_size_v<DigestPrefix>;
  constexpr std::size_t kFolders = kInPrefixDirs ? 256 : 1;  // one per value of the first byte
  const auto folder_of = [](const Key& key) -> std::size_t { return kInPrefixDirs ? key[0] : 0; };
  const auto items = bundle.items();
  // Plan entries are 32-bit item indices.
  if (items.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ToolError::input(
        fmt::format("bake: {} files are more than one bake can hold", items.size())));

  const auto& layout = out.layout();
  const DirFd& shards = *PAK_TRY(out.shards_dir());

  // Hash every file, marking the first of each distinct key and counting those per folder.
  std::vector<bool> first(items.size());
  std::array<std::uint32_t, kFolders> distinct{};
  {
    const auto started = std::chrono::steady_clock::now();
    Sha256 sha;
    DigestSet<KeyBytes> seen;
    Key key;
    Progress progress("hashing", items.size());
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      const Sha256Digest digest = sha.digest(items[i].bytes);
      std::copy_n(digest.begin(), KeyBytes, key.begin());
      if (seen.insert(key)) {
        first[i] = true;
        ++distinct[folder_of(key)];
      }
      on_item(i, items[i], digest);
      progress.tick(items[i].bytes.size());
    }
    progress.clear();
    log::get("pak_slicer")
        ->debug("shards: {} files hashed in {:.3f} s, {} distinct", items.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                seen.size());
  }
  // The plan: the first items of the distinct keys, folder by folder, in bundle order inside.
  std::array<std::size_t, kFolders + 1> begin{};
  for (std::size_t f = 0; f < kFolders; ++f) begin[f + 1] = begin[f] + distinct[f];
  std::vector<std::uint32_t> plan(begin[kFolders]);
  {
    auto next = begin;
    for (std::uint32_t i = 0; i < items.size(); ++i)
      if (first[i]) plan[next[folder_of(key_at(i))]++] = i;
  }
  first = {};

  // Look before creating while the last shard already stood there (a re-run).
  StoreMode mode{.look_first = false, .check_contents = options.check_contents};
  OutputLayout::ShardName<KeyBytes> name;
  Progress progress("shards", plan.size());
  for (std::size_t f = 0; f < kFolders; ++f) {
    if (begin[f] == begin[f + 1]) continue;
    // The folder below the root, for messages and the upload list.
    const std::string folder = kInPrefixDirs
                                   ? OutputLayout::prefix_dir(static_cast<std::uint8_t>(f))
                                   : std::string(OutputLayout::kShardsDir);
    DirFd prefix_dir;
    if constexpr (kInPrefixDirs) {
      auto fd = out.shards_sub_dir(OutputLayout::prefix_name(static_cast<std::uint8_t>(f)),
                                   "create shard prefix dir");
      if (!fd) {
        progress.clear();
        return std::unexpected(std::move(fd).error());
      }
      prefix_dir = std::move(*fd);
    }
    const DirFd& dir = kInPrefixDirs ? prefix_dir : shards;
    const TempNote note = out.journal().note_in(folder);
    for (std::size_t k = begin[f]; k < begin[f + 1]; ++k) {
      const auto& item = items[plan[k]];
      OutputLayout::shard_name(key_at(plan[k]), name);
      auto r = store_file_at(dir, name.data(), item.bytes, mode, note);
      if (!r) {
        progress.clear();
        return std::unexpected(ToolError::io(fmt::format(
            "write {}: {}", quote_path(layout.path(folder) / name.data()), r.error().to_string())));
      }
      if (*r != StoreOutcome::Kept || options.published.new_shard(key_at(plan[k])))
        PAK_CHECK(changes.add(folder, name.data()));
      mode.look_first = *r != StoreOutcome::Created;
      progress.tick(item.bytes.size());
    }
  }
  return plan.size();
}

}  // namespace

ToolResult<ShardMap> write_shards(const BundleMap& bundle, OutputFolder& out,
                                  const StoreOptions& options, ChangeList& changes) {
  ShardMap map;
  map.reserve(bundle.size());
  std::vector<ShardMap::Label> labels;
  for (const auto& ns : bundle.labels()) labels.push_back(map.add_label(ns.as_str()));
  PAK_TRY(store_shards<std::tuple_size_v<Sha256Digest>>(
      bundle, out, options, changes,
      [&](std::uint32_t, const BundleMap::Item& item, const Sha256Digest& digest) {
        map.add_shard(labels[item.ns], item.file_id, digest, item.bytes.size());
      },
      [&](std::uint32_t i) -> const Sha256Digest& { return map.added(i).digest; }));
  return map;
}

namespace {

// What both bakes do first, in this order: the input opened (so that an input that cannot be
// opened leaves no trace: no folder, no lock file), the output folder created, locked and
// recovered, the upload list started (and with it what the last publication reached, to compare
// with), then the input loaded.
struct BakeStart {
  explicit BakeStart(const PakSlicerOptions& options) : out(options.output, !options.no_sync) {}
  OutputFolder out;
  std::optional<ChangeList> list;
  StoreOptions store;
  InputBundle input;
};

ToolResult<void> start_bake(const PakSlicerOptions& options, BakeStart& b) {
  auto opened = PAK_TRY(open_input(options));
  PAK_CHECK(b.out.open());
  b.list.emplace(PAK_TRY(ChangeList::create(options.changes, options.null_separated)));
  b.store = StoreOptions{options.check_contents,
                         b.list->enabled() ? PublishedSet::read(b.out) : PublishedSet()};
  PhaseTimer t("load");
  b.input = PAK_TRY(load_input(opened, options));
  return {};
}

}  // namespace

ToolResult<Manifest> shard_bundle(const PakSlicerOptions& options) {
  BakeStart b(options);
  PAK_CHECK(start_bake(options, b));
  auto& [out, list, store, input] = b;
  ChangeList& changes = *list;
  Manifest manifest;
  manifest.source = input.source;
  {
    PhaseTimer t("shards");
    manifest.shards = PAK_TRY(write_shards(input.bundle, out, store, changes));
  }
  RootFiles root_files(out);
  {
    PhaseTimer t("boot pack");
    manifest.boot_pack = PAK_TRY(write_boot_pack(input.bundle, options.boot_landblock, root_files));
  }
  PhaseTimer t("manifest");
  manifest.generated_at = bake_timestamp(options.source_date_epoch);
  PAK_CHECK(stage_manifest(manifest.to_json(), root_files));
  PAK_CHECK(root_files.publish(changes));
  return manifest;
}

ToolResult<ShardsV2> write_shards_v2(const BundleMap& bundle, OutputFolder& out,
                                     const StoreOptions& options, ChangeList& changes) {
  ShardsV2 result;
  // The bundle holds each namespace's items together: one run of records per namespace, and the
  // index of its first item.
  std::uint32_t current_ns = UINT32_MAX;
  std::vector<CatalogEntry>* records = nullptr;
  std::vector<std::uint32_t> run_starts;
  auto record_at = [&](std::uint32_t i) -> const CatalogEntry& {
    const auto run =
        static_cast<std::size_t>(std::ranges::upper_bound(run_starts, i) - run_starts.begin()) - 1;
    return result.records[run].second[i - run_starts[run]];
  };
  result.unique_shards = PAK_TRY(store_shards<std::tuple_size_v<DigestPrefix>>(
      bundle, out, options, changes,
      [&](std::uint32_t i, const BundleMap::Item& item, const Sha256Digest& digest) {
        if (item.ns != current_ns) {
          current_ns = item.ns;
          result.records.emplace_back(std::string(bundle.label(item.ns).as_str()),
                                      std::vector<CatalogEntry>{});
          records = &result.records.back().second;
          run_starts.push_back(i);
        }
        records->push_back(CatalogEntry{digest_prefix(digest), item.bytes.size(), item.file_id});
      },
      [&](std::uint32_t i) -> const DigestPrefix& { return record_at(i).digest_prefix; }));
  return result;
}

ToolResult<BakeV2> shard_bundle_v2(const PakSlicerOptions& options) {
  BakeStart b(options);
  PAK_CHECK(start_bake(options, b));
  auto& [out, list, store, input] = b;
  ChangeList& changes = *list;
  PAK_CHECK(check_namespace_slugs(input.bundle));
  auto generations =
      PAK_TRY(start_generation(out, options.check_contents, store.published, changes));
  BakeV2 result;
  result.warnings = std::move(generations.warnings);
  ShardsV2 shards;
  {
    PhaseTimer t("shards");
    shards = PAK_TRY(write_shards_v2(input.bundle, out, store, changes));
  }
  result.unique_shards = shards.unique_shards;
  RootFiles root_files(out);
  {
    PhaseTimer t("boot pack");
    BootPack pack = PAK_TRY(write_boot_pack(input.bundle, options.boot_landblock, root_files));
    result.boot_covers = pack.covers.size();
    result.manifest.boot_pack = BootPackV2(std::move(pack));
  }
  LinkLedger ledger;
  {
    PhaseTimer t("links");
    // --check-contents looks at every link, as at every shard.
    const auto previous = options.check_contents
                              ? LinkLedger{}
                              : LinkLedger::read(out.root(), OutputLayout::kLinkLedgerName);
    PAK_CHECK(
        write_convention_symlinks(shards.records, out, previous, ledger, store.published, changes));
  }
  {
    PhaseTimer t("catalogs");
    result.manifest.namespaces =
        PAK_TRY(write_namespace_catalogs(std::move(shards.records), out, root_files));
    PAK_CHECK(stage_link_ledger(ledger, root_files));
  }
  PhaseTimer t("manifest");
  result.manifest.generated_at = bake_timestamp(options.source_date_epoch);
  result.manifest.source = input.source;
  PAK_CHECK(stage_manifest(result.manifest.to_json(), root_files));
  PAK_CHECK(stage_generation(out, root_files, generations, result.manifest.namespaces,
                             result.manifest.generated_at, options.check_contents, store.published,
                             changes));
  PAK_CHECK(root_files.publish(changes));
  return result;
}

}  // namespace pak
