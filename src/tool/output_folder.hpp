// The output folder of one bake: created, locked for the whole run, cleared of what a killed run
// left, and the root files published into it as one set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/output_lock.hpp"
#include "common/publish.hpp"
#include "tool/output_layout.hpp"
#include "tool/tool_error.hpp"

namespace pak {

class OutputFolder {
 public:
  explicit OutputFolder(std::filesystem::path root)
      : layout_(std::move(root)), journal_(root_, OutputLayout::kJournalName) {}
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Creates the folder and its missing parents, takes its lock (a second run fails here, naming
  // the process that holds it), finishes or undoes the publication a killed run left (see
  // recover_journal), and removes leftover temporary and backup files from the root and the
  // catalog folder. Shard and link folders are not listed (a million entries): the temporaries a
  // run creates there are named in the journal first, so the recovery finds them.
  ToolResult<void> open();

  const OutputLayout& layout() const { return layout_; }
  const DirFd& root() const { return root_; }
  Journal& journal() { return journal_; }

 private:
  OutputLayout layout_;
  DirFd root_;
  std::optional<FolderLock> lock_;
  Journal journal_;
};

// The root files of a bake (boot.qfa, the catalogs, the link ledger, manifest.json), staged under
// temporary names and published as one set once everything else has succeeded; errors worded per
// file.
class RootFiles {
 public:
  explicit RootFiles(OutputFolder& folder)
      : layout_(folder.layout()),
        publication_(folder.root(), folder.layout().root(), folder.journal()) {}

  // Creates the temporary file of `relative` (a path below the root).
  ToolResult<Publication::Staged> stage(OutputLayout::Published kind, std::string relative);
  // Stages a file whose whole contents are at hand: its temporary file, written and closed.
  ToolResult<void> stage_bytes(OutputLayout::Published kind, std::string relative,
                               std::span<const std::uint8_t> bytes);
  const OutputLayout& layout() const { return layout_; }
  // The error about one of the files, worded for its kind.
  ToolError error(OutputLayout::Published kind, std::string_view relative, const IoError& e) const {
    return layout_.publish_error(kind, relative, e);
  }
  // The staged files (relative to the root, in the order staged) whose bytes differ from what
  // stands at their final paths now; a final path that cannot be read counts as different. The
  // link ledger is bookkeeping, not served, and never listed.
  std::vector<std::string> changed() const;
  // Publishes every staged file: all old or all new whatever fails.
  ToolResult<void> publish();

 private:
  const OutputLayout& layout_;
  Publication publication_;
  struct File {
    OutputLayout::Published kind;
    std::string relative;
    std::filesystem::path temp;
  };
  std::vector<File> files_;
};

}  // namespace pak
