// The schema-2 manifest: URL templates instead of a file list, and the boot pack without covers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest_v1.hpp"

namespace pak {

inline constexpr std::string_view kShardUrlTemplate = "shards/{sha256_prefix2}/{sha256}.bin";
inline constexpr std::string_view kCatalogUrlTemplate = "manifest/{namespace_slug}.bin";
// The catalog format a schema-2 manifest announces as catalog_version.
inline constexpr std::uint32_t kCatalogVersionOfSchema2 = 1;

// The boot archive as schema 2 describes it: BootPack without its covers list.
struct BootPackV2 {
  std::string url = "boot.qfa";
  std::uint64_t size = 0;
  std::string sha256;  // the full 64-character digest

  BootPackV2() = default;
  BootPackV2(std::string pack_url, std::uint64_t pack_size, std::string pack_sha256)
      : url(std::move(pack_url)), size(pack_size), sha256(std::move(pack_sha256)) {}
  // Takes url, size and sha256 over unchanged and drops covers (keep its length first if needed).
  explicit BootPackV2(BootPack&& pack)
      : url(std::move(pack.url)), size(pack.size), sha256(std::move(pack.sha256)) {}
  explicit BootPackV2(const BootPack& pack) : url(pack.url), size(pack.size), sha256(pack.sha256) {}

  friend bool operator==(const BootPackV2&, const BootPackV2&) = default;
};

// The root of a schema-2 manifest.json. The defaults are the values a schema-2 bake writes.
struct ManifestV2 {
  std::uint32_t version = 2;
  std::string generated_at;
  ManifestSource source;
  BootPackV2 boot_pack;
  std::uint32_t catalog_version = kCatalogVersionOfSchema2;
  std::vector<std::string> namespaces;  // labels with a catalog, ascending byte-wise
  std::string shard_url_template{kShardUrlTemplate};
  // Written as null when absent.
  std::optional<std::string> catalog_url_template{std::string(kCatalogUrlTemplate)};

  // The complete document in the layout of schema 1 (two-space indentation, no final newline).
  std::string to_json() const;
};

}  // namespace pak
