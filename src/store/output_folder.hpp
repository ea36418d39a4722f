// The output folder of one bake: created, locked for the whole run, cleared of what a killed run
// left, its folders reached only through the root's descriptor without following a link, and the
// root files published into it as one set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "errors/tool_error.hpp"
#include "store/generations.hpp"
#include "store/output_layout.hpp"
#include "store/output_lock.hpp"
#include "store/publish.hpp"
#include "store/store.hpp"

namespace pak {

class ChangeList;

// Takes the lock of the folder `dir`, open at `root`, in `mode` without waiting. A lock another run
// holds fails with what `held` makes of the holder's process id (when its lock file names a live
// one); a lock file that cannot be opened or locked with "lock {path}: {error}".
ToolResult<FolderLock> lock_folder(const DirFd& root, const std::filesystem::path& dir,
                                   FolderLock::Mode mode,
                                   const std::function<ToolError(std::optional<long>)>& held);

// Removes the mark `.pak-slicer.unlisted` of the output folder whose publication this process
// completed with an upload list (see OutputFolder::list_delivered), still holding that folder's
// lock, and returns true; false when no such publication is pending. Meant as the program's last
// step, once its success is reported and its output flushed: a kill at any earlier moment leaves
// the mark, and the next run's list names everything. The lock is released by the process's end.
bool clear_unlisted_mark();

class OutputFolder {
 public:
  // `sync` flushes what a publication reaches to the disk before it becomes visible (see
  // Publication::commit); without it a power loss may leave the set pointing at lost contents.
  OutputFolder(std::filesystem::path root, bool sync)
      : layout_(std::move(root)), journal_(root_, OutputLayout::kJournalName), sync_(sync) {}
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  // With a publication whose list was delivered, hands the folder's lock and descriptor over to
  // clear_unlisted_mark(), which runs last.
  ~OutputFolder();

  // Creates the folder and its missing parents (the folder itself may be a link, resolved here
  // once: everything after works through its descriptor), takes its lock (a second run fails
  // here, naming the process that holds it), finishes or undoes the publication a killed run left
  // (see recover_journal), and removes leftover temporary and backup files from the root and the
  // catalog folder. Shard and link folders are not listed (a million entries): the temporaries a
  // run creates there are named in the journal first, so the recovery finds them.
  ToolResult<void> open();

  const OutputLayout& layout() const { return layout_; }
  const DirFd& root() const { return root_; }
  Journal& journal() { return journal_; }
  bool sync() const { return sync_; }
  // True when an earlier publication's upload list was never written whole (see ChangeList):
  // the folder's copies may lack anything, so the next list names everything.
  bool unlisted() const { return unlisted_; }
  // The publication succeeded with its upload list in place and nothing left to clean up: the
  // mark goes when clear_unlisted_mark() runs, not before.
  void list_delivered() { delivered_ = true; }

  // The folders below the root, created when missing and opened without following a link: a
  // link (or anything but a folder) standing where one belongs fails the run with an error
  // naming its path, before anything is written into it.
  ToolResult<const DirFd*> shards_dir();
  ToolResult<const DirFd*> catalog_dir();
  ToolResult<const DirFd*> generations_dir();
  // A folder directly below the shards folder (a prefix or link folder); `what` words the error.
  ToolResult<DirFd> shards_sub_dir(const std::string& name, std::string_view what);

  // A file whose bytes are on hand as a hard link to it can stand for, when the file system
  // allows one: the regular file `name` in the folder `dir`, which must still be the inode
  // (`dev`, `ino`) this run wrote.
  struct LinkSource {
    int dir = -1;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // Stores `bytes`, described by `copy`, at copy.path like a shard: a regular file of their size
  // standing there is kept (with `check_contents`, only when its bytes are equal), anything else
  // is replaced; a missing one is a hard link to `source` when given (no copy: the source is
  // never written again), else written.
  ToolResult<StoreOutcome> store_copy(const StoredCopy& copy, std::span<const std::uint8_t> bytes,
                                      const LinkSource* source, bool check_contents);
  // Writes a generation index at `path` (below the generations folder) unless the same bytes
  // stand there; other bytes there (an index no publication listed) are replaced.
  ToolResult<StoreOutcome> store_index(const std::string& path, std::string_view json);

 private:
  ToolResult<DirFd> make_dir(const DirFd& parent, const char* name, std::string_view relative,
                             std::string_view what);
  OutputLayout layout_;
  DirFd root_;
  std::optional<FolderLock> lock_;
  Journal journal_;
  bool sync_;
  bool unlisted_ = false;
  bool delivered_ = false;
  std::optional<DirFd> shards_, catalogs_, generations_;
};

// The root files of a bake (boot.qfa, the catalogs, the link ledger, manifest.json), staged under
// temporary names and published as one set once everything else has succeeded; errors worded per
// file.
class RootFiles {
 public:
  explicit RootFiles(OutputFolder& folder)
      : folder_(folder), publication_(folder.root(), folder.journal()) {}

  // Creates the temporary file of `relative` (a path below the root, its folder made already).
  ToolResult<Publication::Staged> stage(OutputLayout::Published kind, std::string relative);
  // Stages a file whose whole contents are at hand: its temporary file, written and closed.
  ToolResult<void> stage_bytes(OutputLayout::Published kind, const std::string& relative,
                               std::span<const std::uint8_t> bytes);
  const OutputLayout& layout() const { return folder_.layout(); }
  // The error about one of the files, worded for its kind.
  ToolError error(OutputLayout::Published kind, std::string_view relative, const IoError& e) const {
    return folder_.layout().publish_error(kind, relative, e);
  }
  // The staged files (relative to the root, in publication order) whose bytes differ from what
  // stands at their final paths now; a final path that cannot be read counts as different. The
  // link ledger is bookkeeping, not served, and never listed.
  std::vector<std::string> changed();
  // The staging indices of the files in OutputLayout::kPublicationOrder (files of one kind in
  // their staging order): the order of both the renames and the upload list.
  std::vector<std::size_t> publication_order() const;

  // A staged file stored by its contents as well (see OutputFolder::store_copy).
  struct Copied {
    OutputLayout::Published kind;
    std::string relative;  // its final path
    StoredCopy copy;
    StoreOutcome outcome;
  };
  // Stores every staged file of the kinds a generation keeps (boot.qfa, the catalogs,
  // manifest.json) by its contents, read back through the descriptor that wrote it; in staging
  // order. Call once all of them are staged and written.
  ToolResult<std::vector<Copied>> store_copies(bool check_contents);
  // Publishes every staged file: all old or all new whatever fails. The upload list `changes`
  // is completed with the changed() files, in the order of the renames, and written whole
  // before the first rename (a list that cannot be written fails the run with
  // the root files as they were) and put in place after the last.
  ToolResult<void> publish(ChangeList& changes);

 private:
  OutputFolder& folder_;
  Publication publication_;
  struct File {
    OutputLayout::Published kind;
    std::string relative;
    UniqueFd reader;  // a second descriptor of the staged file, for store_copies
    const DirFd* dir = nullptr;
    std::string temp;  // the staged file's name in `dir`
  };
  std::vector<File> files_;
};

}  // namespace pak
