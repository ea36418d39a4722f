// The upload list of a bake (--changes FILE): the paths below the output folder that a copy
// holding the previous publication needs to hold this one, in the order that is safe to upload
// (shards, then links, then boot.qfa and the catalogs, manifest.json last), so that a copy updated
// in that order never holds a manifest that reaches a file it does not hold yet. One path per
// line (a path holding a newline, a quote, a backslash or a character that is not printable in
// the quoted form verify uses), or each path ended by a NUL byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "errors/tool_error.hpp"
#include "store/pending_file.hpp"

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
  // commit(). Failing to create it is the run's error, before anything is written. `nul` ends
  // each path with a NUL byte instead of a newline, and writes every path as it is.
  static ToolResult<ChangeList> create(const std::optional<std::filesystem::path>& path, bool nul);

  bool enabled() const { return file_.has_value(); }
  // Appends "{folder}/{name}" ("{name}" when `folder` is empty). Buffered: a failed write of an
  // earlier line may show here.
  ToolResult<void> add(std::string_view folder, std::string_view name);
  // Writes what is buffered, closes the file and renames it over the list's path, keeping a hard
  // link to the earlier list; with `sync` all of it is on the disk. Runs before the
  // publication's first rename, so that a list that cannot be written or put in place fails the
  // run with the previous root files in place.
  ToolResult<void> put_in_place(bool sync);
  // After a publication that failed: the earlier list back in place (or none, as before).
  void undo();
  // After a publication that succeeded: the earlier list's link removed.
  void finish();

 private:
  ToolError error(const IoError& e) const;
  ToolResult<void> flush();
  std::filesystem::path path_;
  DirFd dir_;                        // the list's folder, which file_ borrows
  std::optional<PendingFile> file_;  // the list being written
  std::string buffer_;
  bool nul_ = false;
  bool written_ = false;  // the file is closed: put in place or failed
  bool placed_ = false;   // put in place, the earlier list kept until undo() or finish()
};

}  // namespace pak
