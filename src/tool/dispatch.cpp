#include "tool/dispatch.hpp"

#include <fmt/format.h>

namespace pak {

BakeSummary summarize(const BakeOutput& out) {
  return BakeSummary{out.version, out.unique_shards, out.boot_covers};
}

ToolResult<BakeOutput> shard_bundle_dispatch(const PakSlicerOptions& options) {
  switch (options.manifest_version) {
    case 1:
    case 2:
      // Scaffolding until the bakes land: a clearly named failure, never a fake success.
      return std::unexpected(ToolError::validation(
          fmt::format("the manifest v{} bake is not built yet", options.manifest_version)));
    default:
      return std::unexpected(ToolError::validation(fmt::format(
          "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
  }
}

}  // namespace pak
