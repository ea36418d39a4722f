#include "common/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/try.hpp"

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

IoResult<bool> exists_at(int root, const std::string& path) {
  struct stat st;
  if (::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return os_error(errno);
}

IoResult<void> unlink_if_there(int root, const std::string& path) {
  if (::unlinkat(root, path.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

// Each record: a tag, then length-prefixed fields (`{len}:{bytes}`, each after a space), then a
// newline; "C\n" ends a complete set. Labels may hold any byte, so nothing is escaped.
constexpr char kTempRecord = 'T';
constexpr char kSetRecord = 'P';
constexpr char kSetComplete = 'C';
// No path this tool writes comes near it; a longer field is damage, not a name.
constexpr std::size_t kMaxFieldLength = 4096;

void put_field(std::string& out, std::string_view field) {
  out += ' ';
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

struct JournalContents {
  std::vector<std::string> temps;
  std::vector<Journal::Entry> set;
  bool complete = false;
};

// Parses a journal. A record cut short at the end of the file (a run killed while appending it)
// is ignored: it was never acted on.
Result<JournalContents, std::string> parse_journal(std::string_view text) {
  JournalContents out;
  std::size_t pos = 0;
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
  while (pos < text.size()) {
    const char tag = text[pos++];
    Field f = Field::Ok;
    if (tag == kSetComplete) {
      if (out.set.empty() || out.complete) return std::unexpected("a set ends twice or empty");
      out.complete = true;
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
      if (f == Field::Ok) out.set.push_back(std::move(e));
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
IoResult<void> roll_back(int root, const std::vector<Journal::Entry>& set) {
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    if (PAK_TRY(exists_at(root, it->temp))) {
      PAK_CHECK(unlink_if_there(root, it->temp));
    } else if (it->backup.empty()) {
      PAK_CHECK(unlink_if_there(root, it->final_path));
    } else if (PAK_TRY(exists_at(root, it->backup))) {
      if (::renameat(root, it->backup.c_str(), root, it->final_path.c_str()) != 0)
        return os_error(errno);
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

IoResult<void> Journal::record_set(const std::vector<Entry>& entries) {
  std::string records;
  for (const auto& e : entries) {
    records += kSetRecord;
    put_field(records, e.final_path);
    put_field(records, e.temp);
    put_field(records, e.backup);
    records += '\n';
  }
  records += kSetComplete;
  records += '\n';
  return append(records);
}

IoResult<void> Journal::remove() {
  fd_ = UniqueFd();
  PAK_CHECK(unlink_if_there(root_.get(), name_));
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

  for (const auto& t : parsed->temps) PAK_CHECK(unlink_if_there(root.get(), t));
  Recovery done = Recovery::Cleaned;
  // A set not recorded completely had not started to publish: its final files are untouched.
  if (parsed->complete) {
    bool all_there = true;
    for (const auto& e : parsed->set)
      all_there = all_there && PAK_TRY(exists_at(root.get(), e.temp));
    if (all_there) {
      for (const auto& e : parsed->set)
        if (::renameat(root.get(), e.temp.c_str(), root.get(), e.final_path.c_str()) != 0)
          return os_error(errno);
      done = Recovery::RolledForward;
    } else {
      PAK_CHECK(roll_back(root.get(), parsed->set));
      done = Recovery::RolledBack;
    }
  }
  // The journal goes before the backups: while it is there, they may still be needed.
  PAK_CHECK(unlink_if_there(root.get(), name));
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

IoResult<Publication::Staged> Publication::stage(std::string final_path) {
  auto temp = PAK_TRY(create_temp_at(root_, final_path));
  entries_.push_back(Journal::Entry{std::move(final_path), temp.name, {}});
  return Staged{std::move(temp.fd), root_path_ / temp.name, entries_.size() - 1};
}

Result<void, Publication::Failure> Publication::commit() {
  auto fail = [](std::size_t index, IoError e) {
    return std::unexpected(Failure{index, std::move(e)});
  };
  auto drop_backups = [this] {
    // A backup that cannot be removed now is a leftover the next run removes.
    for (auto& e : entries_)
      if (!e.backup.empty()) (void)unlink_if_there(root_, std::exchange(e.backup, {}));
  };
  // Nothing changes before every final path is known to accept a file.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    struct stat st;
    if (::fstatat(root_, entries_[i].final_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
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
    auto backup = std::string(folder_of(e.final_path)) + backup_name(base_of(e.final_path));
    if (::linkat(root_, e.final_path.c_str(), root_, backup.c_str(), 0) != 0) {
      const int err = errno;
      drop_backups();
      return fail(i, IoError::from_errno(err));
    }
    e.backup = std::move(backup);
  }
  if (auto r = journal_.record_set(entries_); !r) {
    drop_backups();
    return fail(Failure::kJournal, r.error());
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (::renameat(root_, entries_[i].temp.c_str(), root_, entries_[i].final_path.c_str()) != 0) {
      const int err = errno;
      auto entries = std::exchange(entries_, {});
      if (roll_back(root_, entries) && journal_.remove()) {
        entries_ = std::move(entries);
        drop_backups();
        entries_.clear();
      } else {
        journal_.keep();  // the next run finishes undoing it
      }
      return fail(i, IoError::from_errno(err));
    }
  }
  auto entries = std::exchange(entries_, {});
  if (auto r = journal_.remove(); !r) {
    journal_.keep();
    return fail(Failure::kJournal, r.error());
  }
  entries_ = std::move(entries);
  drop_backups();
  entries_.clear();
  return {};
}

}  // namespace pak
