#include "store/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <zlib.h>

#include <map>

#include "common/text.hpp"
#include "common/try.hpp"
#include "store/store.hpp"

namespace pak {

namespace {

std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string_view base_of(std::string_view path) {
  return path.substr(folder_of(path).size());
}

// A path below the root: relative, no empty, "." or ".." component.
bool is_clean_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// A temporary or backup file beside `final_path`.
bool is_side_file_of(std::string_view side, std::string_view final_path) {
  return is_clean_relative(side) && is_leftover_name(base_of(side)) &&
         folder_of(side) == folder_of(final_path);
}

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

// Each record: a tag, then length-prefixed fields (`{len}:{bytes}`, each after a space), then a
// newline. Labels may hold any byte, so nothing is escaped. The set's entries are followed by
// "C" with the number of entries and the CRC-32 (8 hex digits) of their records' bytes: a set
// is complete only when both match, so a journal cut short or torn on the disk is read as a set
// that had not started to publish (its renames start only once the record is on the disk),
// never as a complete one. "R" records that undoing the set has begun.
constexpr char kTempRecord = 'T';
constexpr char kSetRecord = 'P';
constexpr char kSetComplete = 'C';
constexpr char kRollBack = 'R';
// No path this tool writes comes near it; a longer field is damage, not a name.
constexpr std::size_t kMaxFieldLength = 4096;

void put_field(std::string& out, std::string_view field) {
  out += ' ';
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::string set_checksum(std::string_view records) {
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(records.data()), records.size()));
  return fmt::format("{:08x}", crc);
}

struct JournalContents {
  std::vector<std::string> temps;
  std::vector<Journal::Entry> set;
  bool complete = false;
  bool rolling_back = false;
};

// Parses a journal. A record cut short at the end of the file (a run killed while appending it)
// is ignored: it was never acted on.
Result<JournalContents, std::string> parse_journal(std::string_view text) {
  JournalContents out;
  std::size_t pos = 0;
  std::size_t set_begin = 0, set_end = 0;
  enum class Field { Ok, Torn, Bad };
  auto field = [&](std::string& value) {
    if (pos >= text.size()) return Field::Torn;
    if (text[pos++] != ' ') return Field::Bad;
    std::size_t len = 0;
    std::size_t digits = 0;
    for (;; ++pos, ++digits) {
      if (pos >= text.size()) return Field::Torn;
      const char c = text[pos];
      if (c == ':') break;
      if (c < '0' || c > '9' || digits == 4) return Field::Bad;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    ++pos;
    if (digits == 0 || len > kMaxFieldLength) return Field::Bad;
    if (text.size() - pos < len) return Field::Torn;
    value.assign(text.substr(pos, len));
    pos += len;
    return Field::Ok;
  };
  // What a power loss leaves of a journal not yet flushed: its tail may read as zeros. A set is
  // flushed before its renames begin, so nothing after the first zero byte was acted on.
  text = text.substr(0, text.find('\0'));
  while (pos < text.size()) {
    const std::size_t record_start = pos;
    const char tag = text[pos++];
    Field f = Field::Ok;
    if (tag == kSetComplete) {
      if (out.set.empty() || out.complete) return std::unexpected("a set ends twice or empty");
      // Journals of earlier versions end a set with a bare "C".
      if (pos < text.size() && text[pos] == '\n') {
        out.complete = true;
      } else {
        std::string count, crc;
        f = field(count);
        if (f == Field::Ok) f = field(crc);
        // A torn set is one that had not started to publish: everything after it is ignored.
        if (f == Field::Ok && (count != std::to_string(out.set.size()) ||
                               crc != set_checksum(text.substr(set_begin, set_end - set_begin))))
          f = Field::Torn;
        if (f == Field::Ok) out.complete = true;
      }
    } else if (tag == kRollBack) {
      if (!out.complete) return std::unexpected("undoing a set that was not recorded");
      out.rolling_back = true;
    } else if (tag == kTempRecord) {
      std::string path;
      f = field(path);
      if (f == Field::Ok && !(is_clean_relative(path) && is_leftover_name(base_of(path))))
        return std::unexpected(quote(path) + " is not a temporary file name");
      if (f == Field::Ok) out.temps.push_back(std::move(path));
    } else if (tag == kSetRecord) {
      if (out.complete) return std::unexpected("a set entry after its end");
      Journal::Entry e;
      f = field(e.final_path);
      if (f == Field::Ok) f = field(e.temp);
      if (f == Field::Ok) f = field(e.backup);
      if (f == Field::Ok &&
          !(is_clean_relative(e.final_path) && is_side_file_of(e.temp, e.final_path) &&
            (e.backup.empty() || is_side_file_of(e.backup, e.final_path))))
        return std::unexpected("a set entry for " + quote(e.final_path) + " names other files");
      if (f == Field::Ok) {
        if (out.set.empty()) set_begin = record_start;
        out.set.push_back(std::move(e));
        set_end = pos + 1;  // its newline included
      }
    } else {
      return std::unexpected(fmt::format("unknown record at byte {}", pos - 1));
    }
    if (f == Field::Torn) break;
    if (f == Field::Bad) return std::unexpected(fmt::format("malformed record at byte {}", pos));
    if (pos >= text.size()) break;  // a record cut before its newline
    if (text[pos++] != '\n')
      return std::unexpected(fmt::format("malformed record at byte {}", pos));
  }
  return out;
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
IoResult<void> roll_back(const DirFd& root, const std::vector<Journal::Entry>& set) {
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
  std::string record(1, kTempRecord);
  put_field(record, path);
  record += '\n';
  return append(record);
}

TempNote Journal::note_in(std::string folder) {
  return [this, folder = std::move(folder)](std::string_view name) {
    return note_temp(folder.empty() ? std::string(name) : folder + "/" + std::string(name));
  };
}

IoResult<void> Journal::record_set(const std::vector<Entry>& entries, bool sync) {
  std::string records;
  for (const auto& e : entries) {
    records += kSetRecord;
    put_field(records, e.final_path);
    put_field(records, e.temp);
    put_field(records, e.backup);
    records += '\n';
  }
  const auto checksum = set_checksum(records);
  records += kSetComplete;
  put_field(records, std::to_string(entries.size()));
  put_field(records, checksum);
  records += '\n';
  PAK_CHECK(append(records));
  // The file and its name in the root reach the disk before any rename may start.
  if (sync) {
    PAK_CHECK(sync_fd(fd_.get()));
    PAK_CHECK(sync_fd(root_.get()));
  }
  return {};
}

IoResult<void> Journal::record_roll_back(bool sync) {
  PAK_CHECK(append(std::string(1, kRollBack) + "\n"));
  if (sync) PAK_CHECK(sync_fd(fd_.get()));
  return {};
}

IoResult<void> Journal::remove() {
  fd_ = UniqueFd();
  if (::unlinkat(root_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  written_ = false;
  return {};
}

IoResult<Recovery> recover_journal(const DirFd& root, const char* name) {
  auto fd = open_at(root.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd && fd.error().code() == ENOENT) return Recovery::None;
  if (!fd) return std::unexpected(fd.error());
  const std::string text = PAK_TRY(read_whole(fd->get()));
  auto parsed = parse_journal(text);
  if (!parsed) return std::unexpected(IoError::other("damaged journal: " + parsed.error()));

  for (const auto& t : parsed->temps) PAK_CHECK(unlink_if_there(root, t));
  Recovery done = Recovery::Cleaned;
  // A set not recorded completely had not started to publish: its final files are untouched.
  if (parsed->complete) {
    std::size_t there = 0;
    for (const auto& e : parsed->set) there += PAK_TRY(exists_at(root, e.temp)) ? 1 : 0;
    if (!parsed->rolling_back && there == parsed->set.size()) {
      for (const auto& e : parsed->set) PAK_CHECK(rename_beneath(root, e.temp, e.final_path));
      done = Recovery::RolledForward;
    } else if (!parsed->rolling_back && there == 0) {
      // Every rename had succeeded: the set is published, only the clean-up was cut short.
      done = Recovery::Committed;
    } else {
      // Recorded first, so that a kill while undoing (which removes temporaries) is never
      // mistaken for a set published whole.
      if (!parsed->rolling_back) {
        auto out = open_at(root.get(), name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
        if (!out) return std::unexpected(out.error());
        PAK_CHECK(write_all_fd(out->get(), bytes_of(std::string(1, kRollBack) + "\n")));
        PAK_CHECK(sync_fd(out->get()));
      }
      PAK_CHECK(roll_back(root, parsed->set));
      done = Recovery::RolledBack;
    }
    // The renames reach the disk before the journal that could redo or undo them goes.
    std::map<std::string, bool> folders;
    for (const auto& e : parsed->set) folders[std::string(folder_of(e.final_path))] = true;
    for (const auto& [folder, unused] : folders) {
      auto dir = root.open_beneath(folder.empty() ? folder : folder.substr(0, folder.size() - 1));
      if (dir) PAK_CHECK(sync_fd(dir->get()));
    }
  }
  // The journal goes before the backups: while it is there, they may still be needed.
  if (::unlinkat(root.get(), name, 0) != 0 && errno != ENOENT) return os_error(errno);
  PAK_CHECK(sync_fd(root.get()));
  return done;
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
  std::string temp_path = std::string(folder_of(final_path)) + temp.name;
  entries_.push_back(Journal::Entry{std::move(final_path), temp_path, {}});
  return Staged{std::move(temp.fd), dir, std::move(temp.name), entries_.size() - 1};
}

IoResult<bool> Publication::unchanged(std::size_t index) {
  const auto& e = entries_.at(index);
  auto folder_path = folder_of(e.final_path);
  if (!folder_path.empty()) folder_path.remove_suffix(1);
  const DirFd* dir = PAK_TRY(folder(folder_path));
  return same_file_contents_at(dir->get(), std::string(base_of(e.final_path)).c_str(), dir->get(),
                               std::string(base_of(e.temp)).c_str());
}

Result<void, Publication::Failure> Publication::commit(bool sync) {
  // The entries in the order of their renames (which the journal records too), and for each the
  // index it was staged under, which failures report.
  std::vector<std::size_t> staged(entries_.size());
  for (std::size_t i = 0; i < staged.size(); ++i) staged[i] = i;
  if (order_.size() == entries_.size()) {
    std::vector<Journal::Entry> ordered;
    ordered.reserve(entries_.size());
    for (const std::size_t i : order_) ordered.push_back(std::move(entries_.at(i)));
    entries_ = std::move(ordered);
    staged = order_;
  }
  auto fail = [&staged](std::size_t index, IoError e) {
    const std::size_t at = index == Failure::kJournal ? index : staged.at(index);
    return std::unexpected(Failure{at, std::move(e)});
  };
  auto drop_backups = [this] {
    // A backup that cannot be removed now is a leftover the next run removes.
    for (auto& e : entries_)
      if (!e.backup.empty()) (void)unlink_if_there(root_, std::exchange(e.backup, {}));
  };
  // Nothing changes before every final path is known to accept a file.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto at = beneath(root_, entries_[i].final_path);
    if (!at) return fail(i, at.error());
    struct stat st;
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return fail(i, IoError::from_errno(EISDIR));
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    auto there = exists_at(root_, e.final_path);
    if (!there) {
      drop_backups();
      return fail(i, there.error());
    }
    if (!*there) continue;
    // A hard link costs no copy; a link standing at the final path is linked itself.
    auto at = beneath(root_, e.final_path);
    auto backup_base = backup_name(base_of(e.final_path));
    if (!at ||
        ::linkat(at->dir.get(), at->name.c_str(), at->dir.get(), backup_base.c_str(), 0) != 0) {
      const IoError err = at ? IoError::from_errno(errno) : at.error();
      drop_backups();
      return fail(i, err);
    }
    e.backup = std::string(folder_of(e.final_path)) + backup_base;
  }
  // Everything the set reaches (shards, links, the staged files, the backups) and the journal
  // reach the disk before the first rename: after a power loss the set is then whole, old or
  // new, never a name pointing at contents that were lost. One flush of the file system costs
  // far less than one per file.
  auto durable = [&]() -> IoResult<void> {
    PAK_CHECK(journal_.record_set(entries_, sync));
    if (sync) PAK_CHECK(sync_file_system(root_.get()));
    return {};
  }();
  if (!durable) {
    drop_backups();
    return fail(Failure::kJournal, durable.error());
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (auto r = rename_beneath(root_, entries_[i].temp, entries_[i].final_path); !r) {
      auto entries = std::exchange(entries_, {});
      if (journal_.record_roll_back(sync) && roll_back(root_, entries) && journal_.remove()) {
        entries_ = std::move(entries);
        drop_backups();
        entries_.clear();
      } else {
        journal_.keep();  // the next run finishes undoing it
      }
      return fail(i, r.error());
    }
  }
  committed_ = true;
  // The renames reach the disk before the journal that could undo them is removed.
  if (sync) {
    for (const auto& [name, dir] : folders_)
      if (auto r = sync_fd(dir.get()); !r) {
        journal_.keep();  // committed; the next run only cleans up
        entries_.clear();
        return {};
      }
  }
  return {};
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
