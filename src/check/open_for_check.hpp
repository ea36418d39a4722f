// Opening a bake's output folder for verify or prune: the folder's descriptor, its lock, and the
// refusals of a folder that is not ready to be checked, worded for the command that asked.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "errors/tool_error.hpp"
#include "store/output_lock.hpp"

namespace pak {

// Who opens the folder. Verify reads under the shared lock; prune removes under the exclusive
// lock and also refuses a folder whose publication is pending.
enum class CheckRun { Verify, Prune };

struct FolderForCheck {
  DirFd root;
  FolderLock lock;  // held as long as this lives
  // manifest.json as it stands there (not followed), when it could be looked at.
  std::optional<struct stat> manifest;
};

// Opens `dir` and takes its lock without waiting. Refuses, each with its command's wording: a
// folder that cannot be opened, a lock another run holds, a pending publication journal (prune
// only), and a folder without manifest.json (not a bake's output).
ToolResult<FolderForCheck> open_folder_for_check(const std::filesystem::path& dir, CheckRun run);

// A refusal of prune: "cannot prune DIR: WHY".
ToolError prune_refusal(const std::filesystem::path& dir, const std::string& why,
                        ToolError::Category category = ToolError::Category::OutputFolder);

}  // namespace pak
