// Root files published as one set through the journal, and the recovery of a killed run.
#include "store/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/try.hpp"
#include "store/journal_format.hpp"
#include "store/output_layout.hpp"
#include "store/store.hpp"

namespace pak {

namespace {

// A path below the root split into its folder, opened without following any link on the way,
// and its last component.
struct Beneath {
  DirFd dir;
  std::string name;
};
IoResult<Beneath> beneath(const DirFd& root, std::string_view path) {
  auto folder = folder_of(path);
  if (!folder.empty()) folder.remove_suffix(1);
  return Beneath{PAK_TRY(root.open_beneath(folder)), std::string(base_of(path))};
}

IoResult<bool> exists_at(const DirFd& root, const std::string& path) {
  const auto at = PAK_TRY(beneath(root, path));
  struct stat st;
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return os_error(errno);
}

IoResult<void> unlink_if_there(const DirFd& root, const std::string& path) {
  auto at = beneath(root, path);
  if (!at && at.error().code() == ENOENT) return {};
  if (!at) return std::unexpected(at.error());
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0 && errno != ENOENT)
    return os_error(errno);
  return {};
}

// Renames `from` to `to`, both in the same folder below the root.
IoResult<void> rename_beneath(const DirFd& root, const std::string& from, const std::string& to) {
  const auto at = PAK_TRY(beneath(root, to));
  if (::renameat(at.dir.get(), std::string(base_of(from)).c_str(), at.dir.get(), at.name.c_str()) !=
      0)
    return os_error(errno);
  return {};
}

IoResult<std::string> read_whole(int fd) {
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Undoes a set published part-way, last entry first: an entry whose temporary is still there was
// not renamed (the temporary goes); one whose temporary is gone gets its backup back, or is
// removed when it had no previous file. Repeating it after a kill gives the same end state.
IoResult<void> roll_back(const DirFd& root, const std::vector<JournalEntry>& set) {
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    if (PAK_TRY(exists_at(root, it->temp))) {
      PAK_CHECK(unlink_if_there(root, it->temp));
    } else if (it->backup.empty()) {
      PAK_CHECK(unlink_if_there(root, it->final_path));
    } else if (PAK_TRY(exists_at(root, it->backup))) {
      PAK_CHECK(rename_beneath(root, it->backup, it->final_path));
    }  // else restored already by a run killed while undoing
  }
  return {};
}

}  // namespace

Journal::~Journal() {
  // A failure here leaves the journal to the next run, which repeats what it names.
  if (written_ && !keep_) (void)remove();
}

IoResult<void> Journal::append(const std::string& records) {
  if (!fd_.valid())
    fd_ = PAK_TRY(
        open_at(root_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666));
  written_ = true;
  return write_all_fd(fd_.get(), bytes_of(records));
}

IoResult<void> Journal::note_temp(std::string_view path) {
  return append(journal_temp_record(path));
}

TempNote Journal::note_in(std::string folder) {
  return [this, folder = std::move(folder)](std::string_view name) {
    return note_temp(folder.empty() ? std::string(name) : folder + "/" + std::string(name));
  };
}

IoResult<void> Journal::record_set(const std::vector<Entry>& entries) {
  return append(journal_set_records(entries));
}

IoResult<void> Journal::sync() {
  return fd_.valid() ? sync_fd(fd_.get()) : IoResult<void>{};
}

IoResult<void> Journal::record_roll_back(bool sync) {
  PAK_CHECK(append(journal_roll_back_record()));
  if (sync) PAK_CHECK(sync_fd(fd_.get()));
  return {};
}

IoResult<void> Journal::remove() {
  fd_ = UniqueFd();
  if (::unlinkat(root_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  written_ = false;
  return {};
}

namespace {

// The journal read whole from `fd` and parsed.
IoResult<JournalContents> read_journal(int fd) {
  const std::string text = PAK_TRY(read_whole(fd));
  auto parsed = parse_journal(text);
  if (!parsed) return std::unexpected(IoError::other("damaged journal: " + parsed.error()));
  return std::move(*parsed);
}

// How many temporaries of `set` are still there.
IoResult<std::size_t> count_temps_there(const DirFd& root, const std::vector<JournalEntry>& set) {
  std::size_t there = 0;
  for (const auto& e : set)
    if (PAK_TRY(exists_at(root, e.temp))) ++there;
  return there;
}

// Carries out `plan` on the set of `journal`, the journal `name` at `root`.
IoResult<void> apply_plan(const DirFd& root, const char* name, const JournalContents& journal,
                          Recovery plan) {
  if (plan == Recovery::RolledForward) {
    // The killed run flushed them before writing the journal, unless it ran without flushing:
    // their contents reach the disk before any of them is published.
    PAK_CHECK(sync_file_system(root.get()));
    for (const auto& e : journal.set) PAK_CHECK(rename_beneath(root, e.temp, e.final_path));
  } else if (plan == Recovery::RolledBack) {
    // Recorded first, so that a kill while undoing (which removes temporaries) is never
    // mistaken for a set published whole.
    if (!journal.rolling_back) {
      auto out = open_at(root.get(), name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
      if (!out) return std::unexpected(out.error());
      PAK_CHECK(write_all_fd(out->get(), bytes_of(journal_roll_back_record())));
      PAK_CHECK(sync_fd(out->get()));
    }
    PAK_CHECK(roll_back(root, journal.set));
  }
  return {};
}

// Flushes each folder that holds a final path of `set` (one that cannot be opened is skipped).
IoResult<void> flush_set_folders(const DirFd& root, const std::vector<JournalEntry>& set) {
  std::map<std::string, bool> folders;
  for (const auto& e : set) folders[std::string(folder_of(e.final_path))] = true;
  for (const auto& [folder, unused] : folders) {
    auto dir = root.open_beneath(folder.empty() ? folder : folder.substr(0, folder.size() - 1));
    if (dir) PAK_CHECK(sync_fd(dir->get()));
  }
  return {};
}

// Removes the journal `name` at `root` and flushes the root.
IoResult<void> remove_journal(const DirFd& root, const char* name) {
  if (::unlinkat(root.get(), name, 0) != 0 && errno != ENOENT) return os_error(errno);
  return sync_fd(root.get());
}

}  // namespace

Recovery plan_recovery(const JournalContents& journal, std::size_t temps_there) {
  // A set not recorded completely had not started to publish: its final files are untouched.
  if (!journal.complete) return Recovery::Cleaned;
  if (!journal.rolling_back && temps_there == journal.set.size()) return Recovery::RolledForward;
  // Every rename had succeeded: the set is published, only the clean-up was cut short.
  if (!journal.rolling_back && temps_there == 0) return Recovery::Committed;
  // Published part-way, or being undone already (an undo removes temporaries as it goes).
  return Recovery::RolledBack;
}

IoResult<Recovery> recover_journal(const DirFd& root, const char* name) {
  auto fd = open_at(root.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd && fd.error().code() == ENOENT) return Recovery::None;
  if (!fd) return std::unexpected(fd.error());
  const JournalContents journal = PAK_TRY(read_journal(fd->get()));
  for (const auto& t : journal.temps) PAK_CHECK(unlink_if_there(root, t));
  std::size_t there = 0;
  if (journal.complete) there = PAK_TRY(count_temps_there(root, journal.set));
  const Recovery plan = plan_recovery(journal, there);
  PAK_CHECK(apply_plan(root, name, journal, plan));
  // The renames reach the disk before the journal that could redo or undo them goes.
  if (plan != Recovery::Cleaned) PAK_CHECK(flush_set_folders(root, journal.set));
  // The journal goes before the backups: while it is there, they may still be needed.
  PAK_CHECK(remove_journal(root, name));
  return plan;
}

IoResult<std::size_t> remove_leftovers(const DirFd& dir) {
  const auto entries = PAK_TRY(list_dir(dir.get()));
  std::size_t removed = 0;
  for (const auto& e : entries) {
    if (e.type == DT_DIR || !is_leftover_name(e.name)) continue;
    if (::unlinkat(dir.get(), e.name.c_str(), 0) == 0)
      ++removed;
    else if (errno != ENOENT && errno != EISDIR)
      return os_error(errno);
  }
  return removed;
}

Publication::~Publication() {
  for (const auto& e : entries_) (void)unlink_if_there(root_, e.temp);
}

IoResult<const DirFd*> Publication::folder(std::string_view folder) {
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    auto dir = PAK_TRY(root_.open_beneath(folder));
    it = folders_.emplace(std::string(folder), std::move(dir)).first;
  }
  return &it->second;
}

IoResult<Publication::Staged> Publication::stage(std::string final_path) {
  auto folder_path = folder_of(final_path);
  if (!folder_path.empty()) folder_path.remove_suffix(1);
  const DirFd* dir = PAK_TRY(folder(folder_path));
  auto temp = PAK_TRY(create_temp_at(dir->get(), base_of(final_path)));
  struct stat st;
  if (::fstat(temp.fd.get(), &st) != 0) {
    const int err = errno;
    (void)::unlinkat(dir->get(), temp.name.c_str(), 0);
    return os_error(err);
  }
  std::string temp_path = std::string(folder_of(final_path)) + temp.name;
  entries_.push_back(Journal::Entry{std::move(final_path), temp_path, {}});
  created_.emplace_back(st.st_dev, st.st_ino);
  return Staged{std::move(temp.fd), dir, std::move(temp.name), entries_.size() - 1};
}

IoResult<const DirFd*> Publication::folder_of_entry(const JournalEntry& e) {
  auto folder_path = folder_of(e.final_path);
  if (!folder_path.empty()) folder_path.remove_suffix(1);
  return folder(folder_path);
}

IoResult<bool> Publication::unchanged(std::size_t index) {
  const auto& e = entries_.at(index);
  const DirFd* dir = PAK_TRY(folder_of_entry(e));
  return same_file_contents_at(dir->get(), std::string(base_of(e.final_path)).c_str(), dir->get(),
                               std::string(base_of(e.temp)).c_str());
}

namespace {

// The failure of the entry at `i` in rename order, reported under the index it was staged under.
std::unexpected<Publication::Failure> entry_failure(const std::vector<std::size_t>& staged,
                                                    std::size_t i, IoError e) {
  return std::unexpected(Publication::Failure{staged.at(i), std::move(e)});
}

// The failure of a step of the set's own.
std::unexpected<Publication::Failure> step_failure(std::string step, std::string path, IoError e,
                                                   bool committed = false) {
  return std::unexpected(Publication::Failure{Publication::Failure::kJournal, std::move(e),
                                              std::move(step), std::move(path), committed});
}

}  // namespace

void Publication::drop_backups() {
  // A backup that cannot be removed now is a leftover the next run removes.
  for (auto& e : entries_)
    if (!e.backup.empty()) (void)unlink_if_there(root_, std::exchange(e.backup, {}));
}

std::vector<std::size_t> Publication::order_for_renames() {
  std::vector<std::size_t> staged(entries_.size());
  for (std::size_t i = 0; i < staged.size(); ++i) staged[i] = i;
  if (order_.size() == entries_.size()) {
    std::vector<JournalEntry> ordered;
    ordered.reserve(entries_.size());
    for (const std::size_t i : order_) ordered.push_back(std::move(entries_.at(i)));
    entries_ = std::move(ordered);
    staged = order_;
  }
  return staged;
}

Result<void, Publication::Failure> Publication::check_targets(
    const std::vector<std::size_t>& staged) {
  // Nothing changes before every final path is known to accept a file and every temporary is
  // still the regular file stage() created: one another program replaced (by a link, say) is
  // never published.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto dir = folder_of_entry(entries_[i]);
    if (!dir) return entry_failure(staged, i, dir.error());
    struct stat st;
    if (::fstatat((*dir)->get(), std::string(base_of(entries_[i].final_path)).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return entry_failure(staged, i, IoError::from_errno(EISDIR));
    const auto [dev, ino] = created_.at(staged[i]);
    const bool there = ::fstatat((*dir)->get(), std::string(base_of(entries_[i].temp)).c_str(), &st,
                                 AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return entry_failure(staged, i, IoError::from_errno(errno));
    if (!there || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino)
      return entry_failure(staged, i,
                           IoError::other(fmt::format(
                               "its staged file {} is no longer the file this run wrote (replaced "
                               "or removed by another program); nothing was published",
                               entries_[i].temp)));
  }
  return {};
}

Result<void, Publication::Failure> Publication::back_up(const std::vector<std::size_t>& staged) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    // A hard link costs no copy; a link standing at the final path is linked itself.
    auto dir = folder_of_entry(e);
    IoResult<std::string> backup =
        dir ? back_up_at((*dir)->get(), base_of(e.final_path)) : std::unexpected(dir.error());
    if (!backup) {
      drop_backups();
      return entry_failure(staged, i, backup.error());
    }
    if (!backup->empty()) e.backup = std::string(folder_of(e.final_path)) + *backup;
  }
  return {};
}

Result<void, Publication::Failure> Publication::make_durable(bool sync) {
  // Everything the set reaches (shards, links, the staged files, the backups) reaches the disk
  // first, then the journal naming the set and its name in the root, then the renames start.
  // After a power loss at any moment, a whole journal names files whose contents are on the
  // disk, and the set is whole, old or new, never a name pointing at contents that were lost.
  // One flush of the file system costs far less than one per file.
  const auto failed = [this](std::string step, std::string path, IoError e) {
    drop_backups();
    return step_failure(std::move(step), std::move(path), std::move(e));
  };
  if (sync) {
    if (auto r = sync_file_system(root_.get()); !r) return failed("syncfs", "", r.error());
  }
  if (auto r = journal_.record_set(entries_); !r)
    return failed("write", OutputLayout::kJournalName, r.error());
  if (sync) {
    if (auto r = journal_.sync(); !r) return failed("fsync", OutputLayout::kJournalName, r.error());
    if (auto r = sync_fd(root_.get()); !r) return failed("fsync", "", r.error());
  }
  return {};
}

Result<void, Publication::Failure> Publication::rename_into_place(
    bool sync, const std::vector<std::size_t>& staged) {
  auto rename_entry = [this](const JournalEntry& e) -> IoResult<void> {
    const DirFd* dir = PAK_TRY(folder_of_entry(e));
    if (::renameat(dir->get(), std::string(base_of(e.temp)).c_str(), dir->get(),
                   std::string(base_of(e.final_path)).c_str()) != 0)
      return os_error(errno);
    return {};
  };
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (auto r = rename_entry(entries_[i]); !r) {
      auto entries = std::exchange(entries_, {});
      if (journal_.record_roll_back(sync) && roll_back(root_, entries) && journal_.remove()) {
        entries_ = std::move(entries);
        drop_backups();
        entries_.clear();
      } else {
        journal_.keep();  // the next run finishes undoing it
      }
      return entry_failure(staged, i, r.error());
    }
  }
  return {};
}

Result<void, Publication::Failure> Publication::flush_folders(bool sync) {
  // The renames reach the disk before the journal that could undo them is removed. A folder
  // that cannot be flushed fails the run with the set published: the journal stays, and the next
  // run finds every rename done, flushes, and removes it and the backups.
  if (!sync) return {};
  for (const auto& [name, dir] : folders_)
    if (auto r = sync_fd(dir.get()); !r) {
      journal_.keep();
      entries_.clear();
      committed_ = false;
      return step_failure("fsync", name, r.error(), /*committed=*/true);
    }
  return {};
}

Result<void, Publication::Failure> Publication::commit(bool sync) {
  // Every step works in the folders the files were staged in, opened once without following a
  // link: a link put in a folder's place since is never followed.
  const std::vector<std::size_t> staged = order_for_renames();
  PAK_CHECK(check_targets(staged));
  PAK_CHECK(back_up(staged));
  PAK_CHECK(make_durable(sync));
  PAK_CHECK(rename_into_place(sync, staged));
  committed_ = true;
  return flush_folders(sync);
}

IoResult<void> Publication::finish() {
  if (!committed_) return {};
  auto entries = std::exchange(entries_, {});
  if (auto r = journal_.remove(); !r) {
    // Every rename succeeded: the next run finds no temporary left and keeps the set.
    journal_.keep();
    return std::unexpected(r.error());
  }
  for (auto& e : entries)
    if (!e.backup.empty()) (void)unlink_if_there(root_, e.backup);
  return {};
}

}  // namespace pak
