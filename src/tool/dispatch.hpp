// Dispatch of a run to the bake of the requested manifest schema.
#pragma once

#include <cstdint>

#include "tool/cli.hpp"
#include "tool/tool_error.hpp"

namespace pak {

// The result of a successful bake.
// TODO(pipeline): becomes the v1/v2 alternatives holding the written manifests.
struct BakeOutput {
  std::uint32_t version = 0;
  std::uint64_t unique_shards = 0;
  std::uint64_t boot_covers = 0;
};

// The three numbers of the completion line.
struct BakeSummary {
  std::uint32_t version;
  std::uint64_t shards;
  std::uint64_t boot_covers;
};
BakeSummary summarize(const BakeOutput& out);

// Runs the bake that matches options.manifest_version (1 or 2); any other number fails with
// Validation("unsupported manifest version {}: this build supports 1 or 2") and creates nothing.
ToolResult<BakeOutput> shard_bundle_dispatch(const PakSlicerOptions& options);

}  // namespace pak
