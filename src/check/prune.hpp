// The prune engine: removes from a baked output folder what its published root files no longer
// reach, under the folder's exclusive lock. Only names a bake makes are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "errors/tool_error.hpp"

namespace pak {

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

}  // namespace pak
