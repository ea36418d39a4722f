#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <new>

#include "common/text.hpp"

namespace pak {

BakeSummary summarize(const BakeOutput& out) {
  if (const auto* v1 = std::get_if<BakeOutputV1>(&out))
    return BakeSummary{1, v1->manifest.shards.size(), v1->manifest.boot_pack.covers.size()};
  const auto& v2 = std::get<BakeV2>(out);
  return BakeSummary{v2.manifest.version, v2.unique_shards, v2.boot_covers};
}

namespace {

ToolResult<BakeOutput> run_bake(const PakSlicerOptions& options) {
  switch (options.manifest_version) {
    case 1: {
      auto manifest = shard_bundle(options);
      if (!manifest) return std::unexpected(std::move(manifest).error());
      return BakeOutput(BakeOutputV1{std::move(*manifest)});
    }
    case 2: {
      auto v2 = shard_bundle_v2(options);
      if (!v2) return std::unexpected(std::move(v2).error());
      return BakeOutput(std::move(*v2));
    }
    default:
      return std::unexpected(ToolError::validation(
          fmt::format("unsupported manifest version {}: this build supports 1 or 2",
                      options.manifest_version)));
  }
}

}  // namespace

ToolResult<BakeOutput> shard_bundle_dispatch(const PakSlicerOptions& options) {
  // Loading reports running out of memory as a value, naming the input. Past it, the bake's own
  // bookkeeping (a few hundred bytes per file) can still meet a refused allocation: that ends
  // the run with its error line too, never with an exception escaping the command.
  try {
    return run_bake(options);
  } catch (const std::bad_alloc&) {
    const auto& input = options.input ? options.input : options.eor_portal;
    return std::unexpected(ToolError::validation(
        fmt::format("bake {}: out of memory: {}", input ? quote_path(*input) : std::string("\"\""),
                    IoError::from_errno(ENOMEM).to_string())));
  }
}

}  // namespace pak
