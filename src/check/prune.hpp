// The prune engine: removes from a baked output folder what its published root files no longer
// reach, under the folder's exclusive lock. Only names a bake makes are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check/expected_generations.hpp"
#include "errors/tool_error.hpp"
#include "store/generations.hpp"

namespace pak {

struct PruneResult {
  std::uint64_t paths = 0;  // files, links and folders removed (or that would be)
  std::uint64_t bytes = 0;  // sizes of the regular files among them
  std::uint64_t kept = 0;   // unreached entries left alone because a bake does not make them
  // The generations retained (newest first); none in a folder without generations.json.
  std::vector<HistoryEntry> retained;
};

// Prunes the folder: removes what neither the published root files nor a generation retained
// under `retention` reach (their copies of the root files, their indexes, the shards their
// catalogs reach). Each path is handed to `removed` (relative, folders ending in '/') in the
// order of removal: the indexes of the generations forgotten first (a reader finds such a
// generation gone before any of its files goes), then links, shards, catalogs, leftovers, then
// emptied folders, deepest first; with `dry_run` nothing is removed. Each unreached entry that is
// not a bake's goes to `kept`. Refuses (without removing anything) a folder it cannot open, a
// locked folder, a folder with a pending publication journal, one without a readable
// manifest.json, with a catalog that cannot be read, or whose generations cannot all be read
// (generations.json, a retained generation's index or catalog copy). A removal that fails ends
// the run with its error; what was removed stays removed. generations.json is not rewritten: the
// next bake leaves out what was forgotten.
ToolResult<PruneResult> prune_output(const std::filesystem::path& dir, bool dry_run,
                                     const Retention& retention,
                                     const std::function<void(const std::string&)>& removed,
                                     const std::function<void(const std::string&)>& kept);

}  // namespace pak
