// The two bakes, schema 1 and schema 2, from the input to the published root files, and the
// storing of shards they share (hash every file, plan, store folder by folder).
#include "bake/bake.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "bake/boot_pack.hpp"
#include "bake/clock.hpp"
#include "bake/digest_set.hpp"
#include "bake/generation.hpp"
#include "bake/input.hpp"
#include "bake/phase_timer.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/split_in_two.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/digest.hpp"
#include "store/store.hpp"

namespace pak {

namespace {

// Writes manifest.json under a temporary name; it is published with the other root files.
ToolResult<void> stage_manifest(const std::string& json, RootFiles& root_files) {
  return root_files.stage_bytes(OutputLayout::Published::Manifest,
                                std::string(OutputLayout::kManifestName), bytes_of(json));
}

// Shards are stored by a key, the first KeyBytes bytes of the content's digest: in the shards
// folder for the whole digest, in a prefix folder below it (one per value of the key's first byte)
// for a 16-byte prefix.
template <std::size_t KeyBytes>
constexpr bool kInPrefixDirs = KeyBytes == std::tuple_size_v<DigestPrefix>;
template <std::size_t KeyBytes>
constexpr std::size_t kFolders = kInPrefixDirs<KeyBytes> ? 256 : 1;

template <std::size_t KeyBytes>
std::size_t folder_of(const std::array<std::uint8_t, KeyBytes>& key) {
  if constexpr (kInPrefixDirs<KeyBytes>)
    return key[0];
  else
    return 0;
}

// What to store: the first item of each distinct key, folder by folder and in bundle order
// inside each; folder f's items are items[begin[f]] to items[begin[f + 1] - 1]. It costs four
// bytes per distinct content.
template <std::size_t KeyBytes>
struct ShardPlan {
  std::array<std::size_t, kFolders<KeyBytes> + 1> begin{};
  std::vector<std::uint32_t> items;  // bundle item indices
};

// Hashes every file (or takes the keys the bundle came with): `on_item(i, item, key)` sees each
// bundle item in bundle order and records its key (the digest or its first 16 bytes), and
// `key_at(i)` gives the key of item i back from that record. Then plans the store of the first
// item of each distinct key (marked meanwhile with one bit per file).
template <std::size_t KeyBytes, class OnItem, class KeyAt>
ShardPlan<KeyBytes> hash_and_plan(const BundleMap& bundle, OnItem&& on_item, KeyAt&& key_at) {
  const auto items = bundle.items();
  // The bundle comes with the keys of a schema-2 bake when it hashed while loading.
  std::span<const DigestPrefix> known;
  if constexpr (KeyBytes == std::tuple_size_v<DigestPrefix>) known = bundle.digest_prefixes();
  std::vector<bool> first(items.size());
  std::array<std::uint32_t, kFolders<KeyBytes>> distinct{};
  {
    const auto started = std::chrono::steady_clock::now();
    Sha256 sha;
    DigestSet<KeyBytes, KeyAt&> seen(items.size(), key_at);
    std::array<std::uint8_t, KeyBytes> key;
    Progress progress("hashing", items.size());
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      if constexpr (KeyBytes == std::tuple_size_v<DigestPrefix>) {
        if (!known.empty()) key = known[i];
      }
      if (known.empty()) {
        // Without keys from the load the bundle holds its bytes (see load_input).
        const Sha256Digest digest = sha.digest(items[i].bytes);
        std::copy_n(digest.begin(), KeyBytes, key.begin());
      }
      // Recorded first: the set finds each key through its record.
      on_item(i, items[i], key);
      if (seen.insert(i)) {
        first[i] = true;
        ++distinct[folder_of(key)];
      }
      progress.tick(items[i].size);
    }
    progress.clear();
    log::get("pak_slicer")
        ->debug("shards: {} files {} in {:.3f} s, {} distinct", items.size(),
                known.empty() ? "hashed" : "hashed while loading, planned",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                seen.size());
  }
  ShardPlan<KeyBytes> plan;
  for (std::size_t f = 0; f < kFolders<KeyBytes>; ++f)
    plan.begin[f + 1] = plan.begin[f] + distinct[f];
  plan.items.resize(plan.begin.back());
  auto next = plan.begin;
  for (std::uint32_t i = 0; i < items.size(); ++i)
    if (first[i]) plan.items[next[folder_of(key_at(i))]++] = i;
  return plan;
}

// Looks at the shards planned for one folder, items[plan.items[k]] for k in [first, end): sets
// `standing[k - first]` where a regular file of the right size stands already, with half of the
// names looked at on a second thread. False when there was no memory for the bits: the caller then
// looks at each shard as it stores it.
template <std::size_t KeyBytes, class KeyAt>
bool look_at_folder(std::span<const BundleMap::Item> items, const ShardPlan<KeyBytes>& plan,
                    std::size_t first, std::size_t end, const DirFd& dir,
                    std::vector<std::uint8_t>& standing, KeyAt& key_at) {
  try {
    standing.assign(end - first, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  split_in_two(end - first, [&](std::size_t begin, std::size_t stop) {
    OutputLayout::ShardName<KeyBytes> name;
    for (std::size_t k = begin; k < stop; ++k) {
      const std::uint32_t i = plan.items[first + k];
      OutputLayout::shard_name(key_at(i), name);
      standing[k] = file_of_size_at(dir, name.data(), items[i].size) ? 1 : 0;
    }
  });
  return true;
}

// Stores the planned items folder by folder: a file system creates a folder's files much more
// cheaply together than spread one by one over 256 folders. Every name created or replaced, and
// every one `published` did not reach, goes to `changes`.
template <std::size_t KeyBytes, class KeyAt>
ToolResult<void> store_planned(const BundleMap& bundle, const ShardPlan<KeyBytes>& plan,
                               OutputFolder& out, const DirFd& shards, const StoreOptions& options,
                               ChangeList& changes, KeyAt&& key_at) {
  const auto& layout = out.layout();
  const auto items = bundle.items();
  Bytes scratch;  // a file read again from the input
  // Look before creating while the last shard already stood there (a re-run).
  StoreMode mode{.look_first = false, .check_contents = options.check_contents};
  OutputLayout::ShardName<KeyBytes> name;
  Progress progress("shards", plan.items.size());
  // A re-run looks at all of a folder's shards first, half of them on a second thread, and then
  // stores only what is not standing there: one bit per shard of the folder.
  std::vector<std::uint8_t> standing;
  for (std::size_t f = 0; f < kFolders<KeyBytes>; ++f) {
    if (plan.begin[f] == plan.begin[f + 1]) continue;
    // The folder below the root, for messages and the upload list.
    const std::string folder = kInPrefixDirs<KeyBytes>
                                   ? OutputLayout::prefix_dir(static_cast<std::uint8_t>(f))
                                   : std::string(OutputLayout::kShardsDir);
    DirFd prefix_dir;
    if constexpr (kInPrefixDirs<KeyBytes>) {
      auto fd = out.shards_sub_dir(OutputLayout::prefix_name(static_cast<std::uint8_t>(f)),
                                   "create shard prefix dir");
      if (!fd) {
        progress.clear();
        return std::unexpected(std::move(fd).error());
      }
      prefix_dir = std::move(*fd);
    }
    const DirFd& dir = kInPrefixDirs<KeyBytes> ? prefix_dir : shards;
    const TempNote note = out.journal().note_in(folder);
    const std::size_t first = plan.begin[f];
    const bool look_ahead =
        mode.look_first && !mode.check_contents &&
        look_at_folder(items, plan, first, plan.begin[f + 1], dir, standing, key_at);
    for (std::size_t k = first; k < plan.begin[f + 1]; ++k) {
      const std::uint32_t i = plan.items[k];
      OutputLayout::shard_name(key_at(i), name);
      IoResult<StoreOutcome> r = StoreOutcome::Kept;
      if (!look_ahead || standing[k - first] == 0) {
        const auto bytes = bundle.read(i, scratch);
        if (!bytes) {
          progress.clear();
          return std::unexpected(ToolError::input(bytes.error().text()));
        }
        r = store_file_at(dir, name.data(), *bytes, mode, note);
      }
      if (!r) {
        progress.clear();
        return std::unexpected(ToolError::io(fmt::format(
            "write {}: {}", quote_path(layout.path(folder) / name.data()), r.error().to_string())));
      }
      if (*r != StoreOutcome::Kept || options.published.new_shard(key_at(i)))
        PAK_CHECK(changes.add(folder, name.data()));
      mode.look_first = *r != StoreOutcome::Created;
      progress.tick(items[i].size);
    }
  }
  return {};
}

// Stores one shard per distinct key: every file hashed first (see hash_and_plan), then the
// contents not stored before stored folder by folder (see store_planned). Returns the number of
// distinct keys.
template <std::size_t KeyBytes, class OnItem, class KeyAt>
ToolResult<std::uint64_t> store_shards(const BundleMap& bundle, OutputFolder& out,
                                       const StoreOptions& options, ChangeList& changes,
                                       OnItem&& on_item, KeyAt&& key_at) {
  const auto items = bundle.items();
  // Plan entries are 32-bit item indices.
  if (items.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ToolError::input(
        fmt::format("bake: {} files are more than one bake can hold", items.size())));
  const DirFd& shards = *PAK_TRY(out.shards_dir());
  const auto plan = hash_and_plan<KeyBytes>(bundle, on_item, key_at);
  PAK_CHECK(store_planned<KeyBytes>(bundle, plan, out, shards, options, changes, key_at));
  return plan.items.size();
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
        map.add_shard(labels[item.ns], item.file_id, digest, item.size);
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

// Whether the folder holds a publication already: a run over it finds most of its files stored.
bool holds_publication(const OutputFolder& out) {
  struct stat st;
  return ::fstatat(out.root().get(), std::string(OutputLayout::kManifestName).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

ToolResult<void> start_bake(const PakSlicerOptions& options, BakeStart& b, bool v2) {
  auto opened = PAK_TRY(open_input(options));
  PAK_CHECK(b.out.open());
  b.list.emplace(PAK_TRY(ChangeList::create(options.changes, options.null_separated)));
  b.store = StoreOptions{options.check_contents,
                         b.list->enabled() ? PublishedSet::read(b.out) : PublishedSet()};
  // A schema-2 run over a publication needs the bytes of few files after loading: the new
  // contents and the boot pack's. It leaves the DAT files' contents where they are instead of
  // copying all of them into fresh memory, and reads those few again. A first bake stores every
  // file, and --check-contents compares every one: both hold them.
  const HoldFiles hold = v2 && !options.check_contents && holds_publication(b.out)
                             ? HoldFiles::LeftInInputs
                             : HoldFiles::InMemory;
  PhaseTimer t("load");
  b.input = PAK_TRY(load_input(opened, options, kNoMemoryLimit, HashFiles::WhileLoading, hold));
  return {};
}

}  // namespace

ToolResult<Manifest> shard_bundle(const PakSlicerOptions& options) {
  BakeStart b(options);
  PAK_CHECK(start_bake(options, b, /*v2=*/false));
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
      [&](std::uint32_t i, const BundleMap::Item& item, const DigestPrefix& key) {
        if (item.ns != current_ns) {
          current_ns = item.ns;
          result.records.emplace_back(std::string(bundle.label(item.ns).as_str()),
                                      std::vector<CatalogEntry>{});
          records = &result.records.back().second;
          run_starts.push_back(i);
          // Room for the whole run at once: a vector grown by doubling holds up to three times
          // its records while it moves them, at the moment the bake holds the most.
          const auto rest = bundle.items().subspan(i);
          records->reserve(static_cast<std::size_t>(
              std::ranges::partition_point(
                  rest, [&](const BundleMap::Item& x) { return x.ns == item.ns; }) -
              rest.begin()));
        }
        records->push_back(CatalogEntry{key, item.size, item.file_id});
      },
      [&](std::uint32_t i) -> const DigestPrefix& { return record_at(i).digest_prefix; }));
  return result;
}

ToolResult<BakeV2> shard_bundle_v2(const PakSlicerOptions& options) {
  BakeStart b(options);
  PAK_CHECK(start_bake(options, b, /*v2=*/true));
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
