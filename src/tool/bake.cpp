/*
 * Bakes an input bundle into an output folder. Each distinct content is stored once as a shard
 * named by its digest: the whole digest in schema 1, or a 16-byte prefix in per-first-byte folders
 * in schema 2. The boot pack follows, then for schema 2 the convention links and per-label
 * catalogs, and last manifest.json, staged before all root files are published together.
 * store_shards serves both schemas: it hashes each item, drops repeated keys through DigestSet and
 * hands every item with its digest to a callback that builds the shard map or the catalog records.
 */
#include "tool/bake.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "manifest/digest.hpp"
#include "tool/boot_pack.hpp"
#include "tool/clock.hpp"
#include "tool/input.hpp"
#include "tool/progress.hpp"

namespace pak {

namespace {

// Times one phase of a bake into a debug-level record of the "pak_slicer" target.
class PhaseTimer {
 public:
  explicit PhaseTimer(const char* phase)
      : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  // The record is written on destruction, so each braced scope in the bake functions times exactly
  // its own phase.
  ~PhaseTimer() {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    log::get("pak_slicer")->debug("phase {}: {:.3f} s", phase_, secs);
  }

 private:
  const char* phase_;
  std::chrono::steady_clock::time_point start_;
};

ToolResult<DirFd> create_shards_dir(OutputFolder& out) {
  const auto dir = out.layout().path(OutputLayout::kShardsDir);
  auto created = create_dir_all(dir);
  // A failed create skips the open and carries its error forward, so one message covers both
  // steps.
  auto fd = created ? DirFd::open(dir) : std::unexpected(created.error());
  if (!fd)
    return std::unexpected(ToolError::validation(
        fmt::format("create shards dir {}: {}", quote_path(dir), fd.error().to_string())));
  return std::move(*fd);
}

// A set of digests (or digest prefixes): open addressing over the digest's own first 8 bytes,
// which are already uniformly spread. N bytes per slot, at most half full.
template <std::size_t N>
class DigestSet {
 public:
  using Key = std::array<std::uint8_t, N>;
  // True when the key was not in the set before.
  bool insert(const Key& p) {
    // The table grows before inserting and stays at most half full. The first insert grows 0 slots
    // to 1024. At 512 keys in 1024 slots, (512+1)*2 = 1026 > 1024 doubles it to 2048.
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
  // Takes the first 8 key bytes in native order, so N must be at least 8; here it is 16 or 32.
  static std::uint64_t hash(const Key& p) {
    std::uint64_t h;
    std::memcpy(&h, p.data(), sizeof h);
    return h;
  }
  static bool insert_into(std::vector<Slot>& slots, const Key& p) {
    // The mask needs a power-of-two size, which holds because sizes start at 1024 and double.
    // Probing always ends because a free slot always exists.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(p) & mask;; i = (i + 1) & mask) {
      if (!slots[i].used) {
        slots[i] = Slot{p, true};
        return true;
      }
      // An equal key met before any free slot means a duplicate: nothing is written and size_ is
      // unchanged.
      if (slots[i].prefix == p) return false;
    }
  }
  void grow() {
    // Every used slot is inserted again, because positions depend on the mask of the new size.
    std::vector<Slot> bigger(std::max<std::size_t>(1024, slots_.size() * 2));
    for (const auto& s : slots_)
      if (s.used) insert_into(bigger, s.prefix);
    slots_ = std::move(bigger);
  }
  std::vector<Slot> slots_;
  std::uint64_t size_ = 0;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes manifest.json under a temporary name; it is published with the other root files.
ToolResult<void> stage_manifest(const std::string& json, RootFiles& root_files) {
  constexpr auto kind = OutputLayout::Published::Manifest;
  const std::string path(OutputLayout::kManifestName);
  auto temp = PAK_TRY(root_files.stage(kind, path));
  auto written = write_all_fd(temp.fd.get(), bytes_of(json));
  if (auto r = close_after_write(std::move(temp.fd), std::move(written)); !r)
    return std::unexpected(root_files.error(kind, path, r.error()));
  return {};
}

// Stores one shard per distinct key (the first KeyBytes bytes of the content's digest): in the
// shards folder for the whole digest, in a prefix folder below it, created when its first new
// content appears, for a 16-byte prefix. `on_item` sees every bundle item with its digest.
// Returns the number of distinct keys.
template <std::size_t KeyBytes, class OnItem>
ToolResult<std::uint64_t> store_shards(const BundleMap& bundle, OutputFolder& out,
                                       bool check_contents, OnItem&& on_item) {
  using Key = std::array<std::uint8_t, KeyBytes>;
  // True only for the 16-byte prefix (schema 2); the 32-byte key stores shards flat in the shards
  // folder.
  constexpr bool kInPrefixDirs = KeyBytes == std::tuple_size_v<DigestPrefix>;
  constexpr std::size_t kPrefixDirs = 256;  // one per value of the key's first byte
  const auto& layout = out.layout();
  const DirFd shards = PAK_TRY(create_shards_dir(out));
  const TempNote shards_note = out.journal().note_in(std::string(OutputLayout::kShardsDir));
  std::array<DirFd, kPrefixDirs> prefix_dirs;
  std::array<TempNote, kPrefixDirs> prefix_notes;

  Sha256 sha;
  DigestSet<KeyBytes> stored;
  // Look before creating while the last shard already stood there (a re-run).
  StoreMode mode{.look_first = false, .check_contents = check_contents};
  OutputLayout::ShardName<KeyBytes> name;
  Key key;
  Progress progress("shards", bundle.size());
  for (const auto& item : bundle.items()) {
    const Sha256Digest digest = sha.digest(item.bytes);
    // With KeyBytes 32 the key is the whole digest.
    std::copy_n(digest.begin(), KeyBytes, key.begin());
    // Only the first item with a key writes a shard; later items with equal content still reach
    // on_item below.
    if (stored.insert(key)) {
      OutputLayout::shard_name(key, name);
      const DirFd* dir = &shards;
      const TempNote* note = &shards_note;
      // The folder below the root, for messages: not built per shard.
      auto folder = [&key] {
        return kInPrefixDirs ? OutputLayout::prefix_dir(key[0])
                             : std::string(OutputLayout::kShardsDir);
      };
      if constexpr (kInPrefixDirs) {
        DirFd& prefix_dir = prefix_dirs[key[0]];
        // Each prefix folder is created and opened once, when its first new key appears. Its
        // descriptor and note are then cached by the key's first byte.
        if (!prefix_dir.valid()) {
          auto created = create_dir_all(layout.path(folder()));
          auto fd = created ? shards.open_sub(OutputLayout::prefix_name(key[0]).c_str())
                            : std::unexpected(created.error());
          if (!fd) {
            // The progress display is cleared before the error is returned.
            progress.clear();
            return std::unexpected(ToolError::validation(
                fmt::format("create shard prefix dir {}: {}", quote_path(layout.path(folder())),
                            fd.error().to_string())));
          }
          prefix_dir = std::move(*fd);
          prefix_notes[key[0]] = out.journal().note_in(folder());
        }
        dir = &prefix_dir;
        note = &prefix_notes[key[0]];
      }
      auto r = store_file_at(*dir, name.data(), item.bytes, mode, *note);
      if (!r) {
        progress.clear();
        return std::unexpected(ToolError::validation(
            fmt::format("write {}: {}", quote_path(layout.path(folder()) / name.data()),
                        r.error().to_string())));
      }
      // After a Created outcome the next shard tries an exclusive create at once. After Kept or
      // Replaced it looks with fstatat first, which is cheaper when a re-run finds most shards
      // present.
      mode.look_first = *r != StoreOutcome::Created;
    }
    on_item(item, digest);
    progress.tick(item.bytes.size());
  }
  // This counts distinct keys, not items: ten items with equal bytes count once.
  return stored.size();
}

}  // namespace

ToolResult<ShardMap> write_shards(const BundleMap& bundle, OutputFolder& out, bool check_contents) {
  ShardMap map;
  map.reserve(bundle.size());
  std::vector<ShardMap::Label> labels;
  // Labels are added in bundle index order, so labels[item.ns] maps a bundle index to its ShardMap
  // label.
  for (const auto& ns : bundle.labels()) labels.push_back(map.add_label(ns.as_str()));
  PAK_TRY(store_shards<std::tuple_size_v<Sha256Digest>>(
      bundle, out, check_contents, [&](const BundleMap::Item& item, const Sha256Digest& digest) {
        // Every item is recorded with its own id, including items that share a shard.
        map.add_shard(labels[item.ns], item.file_id, digest, item.bytes.size());
      }));
  return map;
}

ToolResult<Manifest> shard_bundle(const PakSlicerOptions& options) {
  OutputFolder out(options.output);
  PAK_CHECK(out.open());
  InputBundle input;
  {
    PhaseTimer t("load");
    input = PAK_TRY(read_input_bundle(options));
  }
  Manifest manifest;
  manifest.source = input.source;
  {
    PhaseTimer t("shards");
    manifest.shards = PAK_TRY(write_shards(input.bundle, out, options.check_contents));
  }
  RootFiles root_files(out);
  {
    PhaseTimer t("boot pack");
    manifest.boot_pack = PAK_TRY(write_boot_pack(input.bundle, options.boot_landblock, root_files));
  }
  // This timer is not scoped, so the "manifest" phase also covers publishing.
  PhaseTimer t("manifest");
  manifest.generated_at = bake_timestamp(options.source_date_epoch);
  PAK_CHECK(stage_manifest(manifest.to_json(), root_files));
  // Publishing comes last, after every root file, manifest included, has been staged.
  PAK_CHECK(root_files.publish());
  return manifest;
}

ToolResult<ShardsV2> write_shards_v2(const BundleMap& bundle, OutputFolder& out,
                                     bool check_contents) {
  ShardsV2 result;
  // No label index equals UINT32_MAX, so the first item always opens a group. Items arrive sorted
  // by label index, then id, so each label gets one contiguous group with ascending ids.
  std::uint32_t current_ns = UINT32_MAX;
  std::vector<CatalogEntry>* records = nullptr;
  result.unique_shards = PAK_TRY(store_shards<std::tuple_size_v<DigestPrefix>>(
      bundle, out, check_contents, [&](const BundleMap::Item& item, const Sha256Digest& digest) {
        if (item.ns != current_ns) {
          current_ns = item.ns;
          result.records.emplace_back(std::string(bundle.label(item.ns).as_str()),
                                      std::vector<CatalogEntry>{});
          // emplace_back may move earlier groups, but this pointer is refreshed right after each
          // one and only the newest group is written.
          records = &result.records.back().second;
        }
        records->push_back(CatalogEntry{digest_prefix(digest), item.bytes.size(), item.file_id});
      }));
  return result;
}

ToolResult<BakeV2> shard_bundle_v2(const PakSlicerOptions& options) {
  OutputFolder out(options.output);
  PAK_CHECK(out.open());
  InputBundle input;
  {
    PhaseTimer t("load");
    input = PAK_TRY(read_input_bundle(options));
  }
  // This check runs before any shard is written.
  PAK_CHECK(check_namespace_slugs(input.bundle));
  BakeV2 result;
  ShardsV2 shards;
  {
    PhaseTimer t("shards");
    shards = PAK_TRY(write_shards_v2(input.bundle, out, options.check_contents));
  }
  result.unique_shards = shards.unique_shards;
  RootFiles root_files(out);
  {
    PhaseTimer t("boot pack");
    BootPack pack = PAK_TRY(write_boot_pack(input.bundle, options.boot_landblock, root_files));
    result.boot_covers = pack.covers.size();
    result.manifest.boot_pack = BootPackV2(std::move(pack));
  }
  {
    PhaseTimer t("links");
    // Links are built from the records before they are moved into the catalog phase below.
    PAK_CHECK(write_convention_symlinks(shards.records, out.layout()));
  }
  {
    PhaseTimer t("catalogs");
    result.manifest.namespaces =
        PAK_TRY(write_namespace_catalogs(std::move(shards.records), root_files));
  }
  PhaseTimer t("manifest");
  result.manifest.generated_at = bake_timestamp(options.source_date_epoch);
  result.manifest.source = input.source;
  PAK_CHECK(stage_manifest(result.manifest.to_json(), root_files));
  PAK_CHECK(root_files.publish());
  return result;
}

}  // namespace pak
