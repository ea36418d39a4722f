// The platform layer for file-system work: descriptors, opens, writes, reads, folders.
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pak {

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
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

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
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
  if (relative.empty()) return duplicate();
  // glibc has no wrapper for openat2.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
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
  if (::mkdirat(get(), name, 0777) != 0) {
    const int err = errno;
    // What stands there decides: a folder is used, a link is refused, anything else is the
    // creation's own error ("File exists" for a file).
    struct stat st;
    if (::fstatat(get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(err);
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (!S_ISDIR(st.st_mode)) return os_error(err == EEXIST ? EEXIST : err);
  }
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
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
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

IoResult<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> close_after_write(UniqueFd fd, IoResult<void> written) {
  auto closed = fd.close();
  if (!written) return written;
  return closed;
}

IoResult<void> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_dir(path)) return {};
    return os_error(EEXIST);
  }
  if (err != ENOENT) {
    // A folder that already exists may still refuse creation (EACCES on a read-only parent).
    if (is_dir(path)) return {};
    return os_error(err);
  }
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return os_error(err);
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && is_dir(path)) return {};
  return os_error(err);
}

}  // namespace pak
