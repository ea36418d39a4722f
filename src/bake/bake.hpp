// The two bakes: schema 1, shard_bundle (shards named by the full digest, a manifest listing
// every file), and schema 2, shard_bundle_v2 (content-addressed shards in two levels, links,
// catalogs, a short manifest).
#pragma once

#include <cstdint>
#include <filesystem>

#include "bake/bake_options.hpp"
#include "bake/bundle.hpp"
#include "bake/links_catalogs.hpp"
#include "errors/tool_error.hpp"
#include "manifest/manifest_v1.hpp"
#include "manifest/v2.hpp"
#include "store/change_list.hpp"
#include "store/output_folder.hpp"
#include "store/published_set.hpp"

namespace pak {

// How shards are stored: `check_contents` compares the bytes of a shard that is kept; every shard
// created or replaced, and every one `published` did not reach, goes to the upload list.
struct StoreOptions {
  bool check_contents = false;
  PublishedSet published;
};

// Stores shards/{sha256}.bin once per distinct content and returns the shard map (one member
// per bundle file).
ToolResult<ShardMap> write_shards(const BundleMap& bundle, OutputFolder& out,
                                  const StoreOptions& options, ChangeList& changes);

// The whole schema-1 bake.
ToolResult<Manifest> shard_bundle(const PakSlicerOptions& options);

struct ShardsV2 {
  RecordMap records;
  std::uint64_t unique_shards = 0;
};

// Stores shards/{p2}/{prefix}.bin once per distinct 16-byte digest prefix, after hashing every
// file, one prefix folder after the other in ascending order (bundle order inside each), and
// returns the per-namespace records.
ToolResult<ShardsV2> write_shards_v2(const BundleMap& bundle, OutputFolder& out,
                                     const StoreOptions& options, ChangeList& changes);

struct BakeV2 {
  ManifestV2 manifest;
  std::uint64_t unique_shards = 0;
  std::uint64_t boot_covers = 0;
  // Lines the run's report adds as warnings (see GenerationStart).
  std::vector<std::string> warnings;
};

// The whole schema-2 bake.
ToolResult<BakeV2> shard_bundle_v2(const PakSlicerOptions& options);

}  // namespace pak
