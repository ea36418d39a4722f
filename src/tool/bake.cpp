#include "tool/bake.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>

#include "common/fd_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "manifest/digest.hpp"
#include "tool/boot_pack.hpp"
#include "tool/clock.hpp"
#include "tool/fs_util.hpp"
#include "tool/input.hpp"
#include "tool/progress.hpp"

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

ToolResult<void> create_output_dir(const std::filesystem::path& output) {
  if (auto r = create_dir_all(output); !r)
    return std::unexpected(ToolError::validation(
        fmt::format("create output dir {}: {}", quote_path(output), r.error().to_string())));
  return {};
}

ToolResult<DirFd> create_shards_dir(const std::filesystem::path& output) {
  const auto dir = output / "shards";
  auto created = create_dir_all(dir);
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

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes manifest.json under a temporary name; it is renamed into place with the other root
// files.
ToolResult<void> stage_manifest(const std::string& json, const std::filesystem::path& output,
                                PublishSet& publish) {
  const auto path = output / "manifest.json";
  auto fail = [&](const IoError& e) {
    return std::unexpected(
        ToolError::validation(fmt::format("write {}: {}", quote_path(path), e.to_string())));
  };
  auto temp = publish.create_temp(path);
  if (!temp) return fail(temp.error());
  auto written = close_after_write(temp->first, write_all_fd(temp->first, bytes_of(json)));
  if (!written) return fail(written.error());
  return {};
}

// The error of a root file that could not be published, worded as for writing that file.
ToolError publish_error(const std::filesystem::path& path, const IoError& e) {
  const auto name = path.filename().native();
  if (name == "boot.qfa") return ToolError::qfa_write(path, DatError(e).to_string());
  if (name == "manifest.json")
    return ToolError::validation(fmt::format("write {}: {}", quote_path(path), e.to_string()));
  return ToolError::validation(
      fmt::format("create catalog {}: {}", quote_path(path), e.to_string()));
}

// Renames boot.qfa, the catalogs (label order) and manifest.json into place, after checking that
// none of their final paths is a folder, so that the set is not published half-way.
ToolResult<void> publish_root_files(PublishSet& publish) {
  if (auto r = publish.check_targets(); !r)
    return std::unexpected(publish_error(r.error().first, r.error().second));
  if (auto r = publish.publish(); !r)
    return std::unexpected(publish_error(r.error().first, r.error().second));
  return {};
}

}  // namespace

ToolResult<ShardMap> write_shards(const BundleMap& bundle, const std::filesystem::path& output) {
  const DirFd shards = PAK_TRY(create_shards_dir(output));
  ShardMap map;
  map.reserve(bundle.size());
  std::vector<ShardMap::Label> labels;
  for (const auto& ns : bundle.labels()) labels.push_back(map.add_label(ns.as_str()));

  Sha256 sha;
  DigestSet<32> written;
  bool rerun = false;  // whether the last shard already stood there: then look before creating
  char name[64 + 5];
  Progress progress("shards", bundle.size());
  for (const auto& item : bundle.items()) {
    const Sha256Digest digest = sha.digest(item.bytes);
    if (written.insert(digest)) {
      hex_encode_to(digest, name);
      std::memcpy(name + 64, ".bin", 5);
      auto r = store_file_at(shards, name, item.bytes, rerun);
      if (r) rerun = *r;
      if (!r) {
        progress.clear();
        return std::unexpected(ToolError::validation(fmt::format(
            "write {}: {}", quote_path(output / "shards" / name), r.error().to_string())));
      }
    }
    map.add_shard(labels[item.ns], item.file_id, digest, item.bytes.size());
    progress.tick(item.bytes.size());
  }
  return map;
}

ToolResult<Manifest> shard_bundle(const PakSlicerOptions& options) {
  PAK_CHECK(create_output_dir(options.output));
  InputBundle input;
  {
    PhaseTimer t("load");
    input = PAK_TRY(read_input_bundle(options));
  }
  Manifest manifest;
  manifest.source = input.source;
  {
    PhaseTimer t("shards");
    manifest.shards = PAK_TRY(write_shards(input.bundle, options.output));
  }
  PublishSet publish;
  {
    PhaseTimer t("boot pack");
    manifest.boot_pack =
        PAK_TRY(write_boot_pack(input.bundle, options.boot_landblock, options.output, publish));
  }
  PhaseTimer t("manifest");
  manifest.generated_at = bake_timestamp(options.source_date_epoch);
  PAK_CHECK(stage_manifest(manifest.to_json(), options.output, publish));
  PAK_CHECK(publish_root_files(publish));
  return manifest;
}

ToolResult<ShardsV2> write_shards_v2(const BundleMap& bundle, const std::filesystem::path& output) {
  const DirFd shards = PAK_TRY(create_shards_dir(output));
  ShardsV2 out;
  std::array<DirFd, 256> prefix_dirs;  // opened when a prefix's first new content appears
  Sha256 sha;
  DigestSet<16> written;
  bool rerun = false;  // whether the last shard already stood there: then look before creating
  char name[32 + 5];
  std::uint32_t current_ns = UINT32_MAX;
  std::vector<CatalogEntry>* records = nullptr;
  Progress progress("shards", bundle.size());
  for (const auto& item : bundle.items()) {
    const DigestPrefix prefix = digest_prefix(sha.digest(item.bytes));
    if (written.insert(prefix)) {
      hex_encode_to(prefix, name);
      std::memcpy(name + 32, ".bin", 5);
      DirFd& dir = prefix_dirs[prefix[0]];
      if (!dir.valid()) {
        const auto dir_path = output / "shards" / std::string(name, 2);
        auto created = create_dir_all(dir_path);
        auto fd = created ? shards.open_sub(std::string(name, 2).c_str())
                          : std::unexpected(created.error());
        if (!fd) {
          progress.clear();
          return std::unexpected(ToolError::validation(fmt::format(
              "create shard prefix dir {}: {}", quote_path(dir_path), fd.error().to_string())));
        }
        dir = std::move(*fd);
      }
      auto r = store_file_at(dir, name, item.bytes, rerun);
      if (r) rerun = *r;
      if (!r) {
        progress.clear();
        return std::unexpected(ToolError::validation(
            fmt::format("write {}: {}", quote_path(output / "shards" / std::string(name, 2) / name),
                        r.error().to_string())));
      }
    }
    if (item.ns != current_ns) {
      current_ns = item.ns;
      out.records.emplace_back(std::string(bundle.label(item.ns).as_str()),
                               std::vector<CatalogEntry>{});
      records = &out.records.back().second;
    }
    records->push_back(CatalogEntry{prefix, item.bytes.size(), item.file_id});
    progress.tick(item.bytes.size());
  }
  out.unique_shards = written.size();
  return out;
}

ToolResult<BakeV2> shard_bundle_v2(const PakSlicerOptions& options) {
  PAK_CHECK(create_output_dir(options.output));
  InputBundle input;
  {
    PhaseTimer t("load");
    input = PAK_TRY(read_input_bundle(options));
  }
  PAK_CHECK(check_namespace_slugs(input.bundle));
  BakeV2 out;
  ShardsV2 shards;
  {
    PhaseTimer t("shards");
    shards = PAK_TRY(write_shards_v2(input.bundle, options.output));
  }
  out.unique_shards = shards.unique_shards;
  PublishSet publish;
  {
    PhaseTimer t("boot pack");
    BootPack pack =
        PAK_TRY(write_boot_pack(input.bundle, options.boot_landblock, options.output, publish));
    out.boot_covers = pack.covers.size();
    out.manifest.boot_pack = BootPackV2(std::move(pack));
  }
  {
    PhaseTimer t("links");
    PAK_CHECK(write_convention_symlinks(shards.records, options.output));
  }
  {
    PhaseTimer t("catalogs");
    out.manifest.namespaces =
        PAK_TRY(write_namespace_catalogs(std::move(shards.records), options.output, publish));
  }
  PhaseTimer t("manifest");
  out.manifest.generated_at = bake_timestamp(options.source_date_epoch);
  out.manifest.source = input.source;
  PAK_CHECK(stage_manifest(out.manifest.to_json(), options.output, publish));
  PAK_CHECK(publish_root_files(publish));
  return out;
}

}  // namespace pak
