/*
 * File-system helpers built on raw descriptors, reporting errno as IoResult errors. UniqueFd owns
 * one descriptor, and DirFd opens folders relative to another folder's descriptor. The free
 * functions list, read, write, sync and create. A file is replaced through PendingFile: create
 * makes an exclusive temporary beside the final name, then put_in_place syncs, closes, optionally
 * hard-links the old file to a backup, and renames the temporary over the final name. After that,
 * restore undoes the publication or drop_backup discards the backup. Temporary and backup names
 * share one pattern of process id and process-wide counter, which is_leftover_name recognizes.
 */
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pak {

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder here.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One loop for both kinds of write; `write_at` returns what write(2) or pwrite(2) returns.
template <class WriteAt>
IoResult<void> write_loop(std::span<const std::uint8_t> data, WriteAt write_at) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write_at(data.data() + done, data.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

constexpr std::string_view kTempTag = "tmp";
constexpr std::string_view kBackupTag = "bak";

// Counts temporary and backup names within the process, so that no two collide.
std::atomic<unsigned> name_counter{0};

std::string side_name(std::string_view final_name, std::string_view tag) {
  // With final "data.bin", tag "tmp", pid 4321 and counter 7, this gives ".data.bin.tmp-4321-7".
  // fetch_add gives concurrent threads different counters.
  return fmt::format(".{}.{}-{}-{}", final_name, tag, ::getpid(), name_counter.fetch_add(1));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // The self-check keeps a self-move from closing its own descriptor. The other object is left
    // at -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> UniqueFd::close() {
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

IoResult<UniqueFd> open_at(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is always added, so no descriptor passes into a program started by exec. An open
    // interrupted by a signal is retried.
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

IoResult<DirFd> DirFd::open(const std::filesystem::path& path) {
  auto fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return DirFd(std::move(*fd));
}

IoResult<DirFd> DirFd::open_sub(const char* name) const {
  auto fd = open_at(get(), name, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return DirFd(std::move(*fd));
}

IoResult<DirFd> DirFd::open_beneath(std::string_view relative) const {
  // An empty relative path means this folder itself, so a duplicate of its descriptor is returned.
  if (relative.empty()) return duplicate();
  // glibc has no wrapper for openat2.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // RESOLVE_BENEATH refuses a path that leaves the folder, through ".." or an absolute path.
  // RESOLVE_NO_SYMLINKS refuses any link along the way. Both end in an error, not a descriptor.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string path(relative);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, get(), path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return DirFd(UniqueFd(static_cast<int>(fd)));
}

IoResult<DirFd> DirFd::make_sub(const char* name) const {
  // The 0777 mode is narrowed by the process umask.
  if (::mkdirat(get(), name, 0777) != 0) {
    const int err = errno;
    // What stands there decides: a folder is used, a link is refused, anything else is the
    // creation's own error ("File exists" for a file).
    struct stat st;
    // When nothing at the name can be examined, the mkdirat error stands.
    if (::fstatat(get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(err);
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (!S_ISDIR(st.st_mode)) return os_error(err == EEXIST ? EEXIST : err);
  }
  // With O_NOFOLLOW, a link put in place between the check and this open makes the open fail
  // instead of being followed.
  auto fd = open_at(get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return DirFd(std::move(*fd));
}

IoResult<DirFd> DirFd::duplicate() const {
  const int fd = ::fcntl(get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return DirFd(UniqueFd(fd));
}

IoResult<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

IoResult<void> sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return os_error(errno);
  return {};
}

IoResult<std::vector<DirEntry>> list_dir(int fd) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's fd stays open.
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) return os_error(errno);
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return os_error(err);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so errno
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    // When the file system leaves d_type unknown, fstatat without following links finds the kind.
    // A failed stat, or a kind other than folder, link or regular file, stays DT_UNKNOWN.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
    }
    out.push_back({e->d_name, type});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return os_error(err);
  // Sorting by name bytes gives callers the same order whatever order the file system returns.
  std::ranges::sort(out, [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

IoResult<void> write_all_fd(int fd, std::span<const std::uint8_t> data) {
  return write_loop(
      data, [fd](const std::uint8_t* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

IoResult<void> pwrite_all_fd(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  return write_loop(data, [fd, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

IoResult<void> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    // A file that ends before offset plus the buffer size fails as unexpected_eof, with the buffer
    // only partly filled.
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> close_after_write(UniqueFd fd, IoResult<void> written) {
  // The descriptor is closed even after a failed write, and the write's error is reported ahead of
  // the close's.
  auto closed = fd.close();
  if (!written) return written;
  return closed;
}

IoResult<void> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  // This is tried first, so an existing parent chain costs a single call.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_dir(path)) return {};
    return os_error(EEXIST);
  }
  // Only ENOENT, a missing parent, leads to the recursion below.
  if (err != ENOENT) {
    // A folder that already exists may still refuse creation (EACCES on a read-only parent).
    if (is_dir(path)) return {};
    return os_error(err);
  }
  auto parent = path.parent_path();
  // A path such as "/" is its own parent; this check ends the recursion there.
  if (parent.empty() || parent == path) return os_error(err);
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  // Another process may create the folder between the two calls, so EEXIST on a folder counts as
  // success.
  if (err == EEXIST && is_dir(path)) return {};
  return os_error(err);
}

std::string temp_name(std::string_view final_name) {
  return side_name(final_name, kTempTag);
}

std::string backup_name(std::string_view final_name) {
  return side_name(final_name, kBackupTag);
}

bool is_leftover_name(std::string_view name) {
  // "." final "." tag "-" digits "-" digits, read from the end.
  auto take_digits = [&name]() {
    std::size_t n = 0;
    while (n < name.size() && name[name.size() - 1 - n] >= '0' && name[name.size() - 1 - n] <= '9')
      ++n;
    name.remove_suffix(n);
    return n > 0;
  };
  auto take = [&name](std::string_view s) {
    if (!name.ends_with(s)) return false;
    name.remove_suffix(s.size());
    return true;
  };
  // ".data.bin.tmp-4321-7" gives up "7", "-", "4321", "-", "tmp" and ".", leaving ".data.bin",
  // which is accepted. "..tmp-1-2" leaves only ".", which is too short.
  if (!take_digits() || !take("-") || !take_digits() || !take("-")) return false;
  if (!take(kTempTag) && !take(kBackupTag)) return false;
  if (!take(".")) return false;
  return name.size() >= 2 && name.front() == '.';
}

IoResult<TempFile> create_temp_at(int dir, std::string_view final_name, const TempNote& note) {
  // The folder part, slash included, is kept, so "a/b.bin" gets the temporary "a/.b.bin.tmp-PID-N"
  // beside it and the later rename stays inside one folder.
  const auto slash = final_name.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view{} : final_name.substr(0, slash + 1);
  const std::string_view base =
      slash == std::string_view::npos ? final_name : final_name.substr(slash + 1);
  // A name left by a process of the same id that was killed is skipped; a hundred in a row
  // means something else is wrong.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(folder) + temp_name(base);
    // note sees each name before that name is created; if note fails, creation stops before any
    // file exists.
    if (note)
      if (auto r = note(name); !r) return std::unexpected(r.error());
    // O_EXCL makes an existing name fail with EEXIST instead of being opened and overwritten.
    auto fd = open_at(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd) return TempFile{std::move(*fd), std::move(name)};
    if (fd.error().code() != EEXIST) return std::unexpected(fd.error());
  }
  return os_error(EEXIST);
}

IoResult<std::string> back_up_at(int dir, std::string_view name) {
  const auto slash = name.rfind('/');
  const std::size_t base_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::string backup = std::string(name.substr(0, base_at)) + backup_name(name.substr(base_at));
  // The hard link makes the backup share the old file, so renaming over the final name leaves the
  // old contents under the backup without a copy. ENOENT, meaning no old file, gives an empty
  // backup name.
  if (::linkat(dir, std::string(name).c_str(), dir, backup.c_str(), 0) == 0) return backup;
  if (errno == ENOENT) return std::string();
  return os_error(errno);
}

IoResult<PendingFile> PendingFile::create(const DirFd& dir, std::string final_name,
                                          const TempNote& note) {
  auto temp = create_temp_at(dir.get(), final_name, note);
  if (!temp) return std::unexpected(temp.error());
  return PendingFile(dir.get(), std::move(final_name), std::move(*temp));
}

// The moved-from object keeps no temporary or backup name, so its destructor removes nothing.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_(o.dir_),
      final_(std::move(o.final_)),
      temp_(std::exchange(o.temp_, {})),
      backup_(std::exchange(o.backup_, {})),
      fd_(std::move(o.fd_)),
      placed_(o.placed_) {}

PendingFile::~PendingFile() {
  // Nothing to report from a destructor: a temporary that stays is a visible leftover.
  if (!placed_ && !temp_.empty()) (void)::unlinkat(dir_, temp_.c_str(), 0);
}

IoResult<void> PendingFile::put_in_place(IoResult<void> written, bool sync, bool keep_backup) {
  // fsync runs before close and rename, so the data is on disk before the final name shows it.
  if (written && sync) written = sync_fd(fd_.get());
  auto done = close_after_write(std::move(fd_), std::move(written));
  // The backup is made only after a good write and close, and before the rename replaces the old
  // file.
  if (done && keep_backup) {
    auto backup = back_up_at(dir_, final_);
    if (backup)
      backup_ = std::move(*backup);
    else
      done = std::unexpected(backup.error());
  }
  if (done && ::renameat(dir_, temp_.c_str(), dir_, final_.c_str()) != 0) done = os_error(errno);
  if (!done) {
    // The error reported is the first one; the clean-up's own failures leave visible leftovers.
    (void)::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    drop_backup();
    return done;
  }
  placed_ = true;
  // Syncing the folder that holds the final name records the rename itself; that folder is dir_,
  // or the subfolder named before the last slash.
  if (sync) {
    const auto slash = final_.rfind('/');
    if (slash == std::string::npos) return sync_fd(dir_);
    auto folder = open_at(dir_, final_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    return sync_fd(folder->get());
  }
  return {};
}

void PendingFile::restore() {
  // Only a successful put_in_place is undone; otherwise this does nothing.
  if (!placed_) return;
  placed_ = false;
  temp_.clear();
  // With a backup, the old file is renamed back over the final name. Without one, because nothing
  // stood there or no backup was kept, the new file is unlinked.
  if (!backup_.empty())
    (void)::renameat(dir_, std::exchange(backup_, {}).c_str(), dir_, final_.c_str());
  else
    (void)::unlinkat(dir_, final_.c_str(), 0);
}

void PendingFile::drop_backup() {
  if (!backup_.empty()) (void)::unlinkat(dir_, std::exchange(backup_, {}).c_str(), 0);
}

IoResult<void> replace_file_at(const DirFd& dir, const char* name,
                               std::span<const std::uint8_t> data, const TempNote& note) {
  auto file = PendingFile::create(dir, name, note);
  if (!file) return std::unexpected(file.error());
  auto written = write_all_fd(file->fd(), data);
  // The file is replaced by rename, with no sync and no backup kept.
  return file->put_in_place(std::move(written), /*sync=*/false);
}

}  // namespace pak
