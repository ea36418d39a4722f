// `pak-slicer prune DIR`: removes from a baked output folder what its published root files no
// longer reach, under the folder's exclusive lock. Only names a bake makes are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "errors/tool_error.hpp"

namespace pak {

// `pak-slicer prune DIR [--dry-run] [-z]`.
struct PruneOptions {
  std::filesystem::path dir;
  bool dry_run = false;
  bool null_separated = false;  // -z: paths as raw bytes, each ended by NUL
  bool json = false;            // --json: one JSON object per path, per entry left alone, totals
};

struct PruneResult {
  std::uint64_t paths = 0;  // files, links and folders removed (or that would be)
  std::uint64_t bytes = 0;  // sizes of the regular files among them
  std::uint64_t kept = 0;   // unreached entries left alone because a bake does not make them
};

// Prunes the folder. Each path is handed to `removed` (relative, folders ending in '/') in the
// order of removal: links, shards, catalogs, leftovers, then emptied folders, deepest first; with
// `dry_run` nothing is removed. Each unreached entry that is not a bake's goes to `kept`.
// Refuses (without removing anything) a folder it cannot open, a locked folder, a folder with a
// pending publication journal, one without a readable manifest.json or with a catalog that
// cannot be read. A removal that fails ends the run with its error; what was removed stays
// removed.
ToolResult<PruneResult> prune_output(const std::filesystem::path& dir, bool dry_run,
                                     const std::function<void(const std::string&)>& removed,
                                     const std::function<void(const std::string&)>& kept);

// The totals as one JSON object:
// {"summary":{"paths":N,"bytes":B,"kept":K,"dry_run":false}}
std::string format_prune_summary_json(const PruneResult& r, bool dry_run);

// The subcommand: the paths on standard output, one per line, then "prune: N paths, B bytes
// removed" ("would be removed" with --dry-run); entries left alone on standard error. With
// --json, everything on standard output as JSON objects, one per line: {"removed":"PATH"} (or
// "would_remove"), {"left_alone":"PATH","detail":"not a name a bake makes"}, then the totals.
int run_prune_command(const PruneOptions& options);

}  // namespace pak
