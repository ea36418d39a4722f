// Dispatch of a run to the bake of the requested manifest schema (shard_bundle_dispatch), and
// the guard that turns every way a command can end into its exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "bake/bake.hpp"
#include "bake/bake_options.hpp"
#include "errors/tool_error.hpp"

namespace pak {

// The result of a successful bake: the manifest written (v1), or the manifest written and the
// two counts of the completion line (v2).
struct BakeOutputV1 {
  Manifest manifest;
};
using BakeOutput = std::variant<BakeOutputV1, BakeV2>;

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

// Runs one whole command and turns every way it can end into a status: a command that runs out
// of memory (std::bad_alloc) or whose standard output refuses its bytes (a print throws, or the
// last flush fails) ends with one line on standard error, `Error: Validation("out of memory:
// ...")` or `Error: Validation("write standard output: ...")`, and `failure_status` (1 unless the
// command says otherwise). Otherwise the command's own status.
int run_command_guarded(const std::function<int()>& command, int failure_status = 1);

}  // namespace pak
