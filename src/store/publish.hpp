// Files published as one set: all old or all new after any failure, kill or power loss. Each new
// file is staged under a temporary name beside its final path; publishing checks that each
// temporary is still the file the run created, hard-links each existing final file to a backup
// name, flushes the file system, records the set in a journal and flushes it with its folder, and
// renames the temporaries into place. The journal reaches the disk only after everything it
// names: a journal that survives a power loss never names a temporary whose contents were lost. A
// failed rename puts the backups back. A run that finds a journal at its start finishes or undoes
// what the killed run left: forward (after flushing the temporaries) when every temporary is
// still there, nothing when every rename had succeeded, else back. Every folder below the root is
// reached without following a link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/io_error.hpp"
#include "store/journal_format.hpp"
#include "store/pending_file.hpp"

namespace pak {

// The journal of a folder: a file at its root that names the temporary files a run creates
// outside a publication set and, while a set is published, that set. Paths in it are relative
// to the root. The file is removed when the run ends with nothing left to finish or undo; a
// killed run leaves it for the next one (see recover_journal).
class Journal {
 public:
  // `root` is used from the first record on, so it may be opened after construction.
  Journal(const DirFd& root, std::string name) : root_(root), name_(std::move(name)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Removes the file when nothing it names is left to finish or undo.
  ~Journal();

  // Records that the temporary file `path` is about to be created.
  IoResult<void> note_temp(std::string_view path);
  // A TempNote recording names in `folder` (relative to the root, "" for the root itself).
  TempNote note_in(std::string folder);

  // Records a set about to be published (written, not flushed: see sync()).
  using Entry = JournalEntry;
  IoResult<void> record_set(const std::vector<Entry>& entries);
  // Flushes what was recorded to the disk (the file, not its name in the root).
  IoResult<void> sync();
  // Records that undoing the set has begun.
  IoResult<void> record_roll_back(bool sync);
  // Keeps the file at the end of the run: something it names is still to finish or undo.
  void keep() { keep_ = true; }
  // Removes the file now (a missing file is not an error).
  IoResult<void> remove();

 private:
  IoResult<void> append(const std::string& records);
  const DirFd& root_;
  std::string name_;
  UniqueFd fd_;
  bool written_ = false;
  bool keep_ = false;
};

// What recover_journal found and did.
enum class Recovery {
  None,           // no journal
  Cleaned,        // temporaries removed; no set had started to publish
  RolledForward,  // a complete set was published
  Committed,      // every rename of the set had succeeded; the clean-up was finished
  RolledBack,     // a set published part-way was undone
};

// What recover_journal does with a journal read whole when `temps_there` of its set's
// temporaries are still there (counted for a complete set only). Never None.
Recovery plan_recovery(const JournalContents& journal, std::size_t temps_there);

// Finishes or undoes what the journal `name` at `root` records, removes the temporaries it
// names outside a set, then removes it. Backups and temporaries of the set stay for
// remove_leftovers. A journal naming anything outside the root or anything but a temporary or
// backup file to remove is refused as damaged, and nothing is removed.
IoResult<Recovery> recover_journal(const DirFd& root, const char* name);

// Removes every file directly in `dir` whose name is_leftover_name (folders are left alone).
// Returns how many were removed. Meant to run under the folder's lock, after recover_journal.
IoResult<std::size_t> remove_leftovers(const DirFd& dir);

// A set of files staged under temporary names and published together.
class Publication {
 public:
  Publication(const DirFd& root, Journal& journal) : root_(root), journal_(journal) {}
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  // Removes the temporaries of a set not published.
  ~Publication();

  struct Staged {
    UniqueFd fd;        // the new, empty temporary file, open for reading and writing
    const DirFd* dir;   // the folder holding it (owned by the publication)
    std::string name;   // its name in that folder
    std::size_t index;  // its place in the set
  };
  // Creates the temporary file for `final_path` (relative to the root, its folder existing and
  // reached without following a link).
  IoResult<Staged> stage(std::string final_path);
  // True when the staged file `index` holds the same bytes as the file at its final path now.
  IoResult<bool> unchanged(std::size_t index);
  // Sets the order of the renames: entry `order[i]` (a staging index) is renamed i-th. Indices
  // in a Failure stay staging indices.
  void set_order(std::vector<std::size_t> order) { order_ = std::move(order); }

  struct Failure {
    static constexpr std::size_t kJournal = static_cast<std::size_t>(-1);
    std::size_t index;  // the entry the error belongs to, or kJournal for a step of the set's own
    IoError error;
    // For kJournal: the step that failed ("write", "fsync", "syncfs") and the path it worked on,
    // relative to the root ("" for the root itself).
    std::string step = {};
    std::string path = {};
    // Every rename had succeeded: the set is published (the failure is a flush after them), and
    // the journal stays for the next run, which only cleans up.
    bool committed = false;
  };
  // Publishes the staged files in the order they were staged. Fails before anything changes
  // when a final path is a folder (EISDIR) or cannot be backed up, when a temporary is no longer
  // the regular file stage() created (another program replaced it), or when the disk cannot be
  // flushed or the journal written; a rename that fails restores the backups. Either way the set
  // is all old or all new. With `sync`, everything the set reaches is on the disk before the
  // journal is written, the journal before the first rename, and the renames before this
  // returns; a flush after the renames that fails is a Failure with `committed` set. The journal
  // stays until finish().
  Result<void, Failure> commit(bool sync);
  // After a commit: removes the journal and the backups. A failure leaves the set published;
  // the next run finds every rename done and only cleans up.
  IoResult<void> finish();

 private:
  IoResult<const DirFd*> folder(std::string_view folder);
  IoResult<const DirFd*> folder_of_entry(const JournalEntry& e);
  // The steps of commit(), in their order. `staged[i]` is the staging index of the i-th entry in
  // rename order, which a Failure reports.
  // Puts the entries in the order of their renames; returns the staging index of each.
  std::vector<std::size_t> order_for_renames();
  // Fails unless each final path accepts a file and each temporary is the file stage() created.
  Result<void, Failure> check_targets(const std::vector<std::size_t>& staged);
  // Hard-links each existing final file to a backup name.
  Result<void, Failure> back_up(const std::vector<std::size_t>& staged);
  // With `sync`, flushes the file system; writes the journal; with `sync`, flushes it and the root.
  Result<void, Failure> make_durable(bool sync);
  // Renames each temporary to its final path; a failed rename puts the backups back.
  Result<void, Failure> rename_into_place(bool sync, const std::vector<std::size_t>& staged);
  // With `sync`, flushes the folders of the set after the renames.
  Result<void, Failure> flush_folders(bool sync);
  // Removes the backups made (one that cannot be removed is left to the next run).
  void drop_backups();
  const DirFd& root_;
  Journal& journal_;
  std::vector<Journal::Entry> entries_;
  // The device and inode of each staged temporary, in staging order, as created.
  std::vector<std::pair<dev_t, ino_t>> created_;
  std::vector<std::size_t> order_;  // empty: staging order
  std::map<std::string, DirFd, std::less<>> folders_;
  bool committed_ = false;
};

}  // namespace pak
