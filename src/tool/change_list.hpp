// The upload list of a bake (--changes FILE): the paths below the output folder that the run
// created or replaced, one per line, in the order that is safe to upload (shards, then links, then
// boot.qfa and the catalogs, manifest.json last), so that a copy updated in that order never holds
// a manifest that reaches a file it does not hold yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "tool/tool_error.hpp"

namespace pak {

class ChangeList {
 public:
  // A list that records nothing (no --changes given).
  ChangeList() = default;
  ChangeList(ChangeList&&) = default;
  ChangeList& operator=(ChangeList&&) = delete;
  // Removes the temporary file of a list that was not committed.
  ~ChangeList();

  // Starts the list of `path` (when given): a temporary file beside it, renamed over it by
  // commit(). Failing to create it is the run's error, before anything is written.
  static ToolResult<ChangeList> create(const std::optional<std::filesystem::path>& path);

  bool enabled() const { return fd_.valid(); }
  // Appends "{folder}/{name}" ("{name}" when `folder` is empty). Buffered: a failed write of an
  // earlier line may show here.
  ToolResult<void> add(std::string_view folder, std::string_view name);
  // Writes what is buffered, closes the file and renames it over the list's path.
  ToolResult<void> commit();

 private:
  ToolError error(const IoError& e) const;
  ToolResult<void> flush();
  std::filesystem::path path_;
  DirFd dir_;
  std::string temp_;  // the temporary's name in dir_
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace pak
