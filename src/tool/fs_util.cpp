#include "tool/fs_util.hpp"

#include "common/fd_io.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace pak {

namespace {

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int retry_open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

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

IoResult<DirFd> DirFd::open(const std::filesystem::path& path) {
  int fd = retry_open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return os_error(errno);
  return DirFd(fd);
}

IoResult<DirFd> DirFd::open_sub(const char* name) const {
  int fd = retry_open_at(fd_, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return os_error(errno);
  return DirFd(fd);
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> close_after_write(int fd, IoResult<void> written) {
  if (::close(fd) != 0 && written) return os_error(errno);
  return written;
}

namespace {

IoResult<void> write_and_close(int fd, std::span<const std::uint8_t> data) {
  return close_after_write(fd, write_all_fd(fd, data));
}

// True when the open file holds exactly `data` and nothing after it. The last read asks for one
// byte more than is left: a regular file answers it short exactly when it ends where `data`
// does, which spares a separate size query per file. Pipes and folders fail their first read.
bool same_contents(int fd, std::span<const std::uint8_t> data) {
  // One buffer for every comparison: a re-run compares a million files.
  thread_local std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t done = 0;
  for (;;) {
    const std::size_t left = data.size() - done;
    const std::size_t want = std::min(buf.size(), left + 1);
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (got > left) return false;  // longer than `data`
    if (std::memcmp(buf.data(), data.data() + done, got) != 0) return false;
    done += got;
    if (got < want) return done == data.size();  // the end of the file
  }
}

}  // namespace

IoResult<void> write_file_at(const DirFd& dir, const char* name,
                             std::span<const std::uint8_t> data) {
  // O_NONBLOCK changes nothing for a regular file; a FIFO standing there fails instead of hanging.
  int fd = retry_open_at(dir.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (fd < 0) return os_error(errno);
  return write_and_close(fd, data);
}

namespace {

// Opens `name` for reading without following a link or blocking on a FIFO; -1 when it fails.
int open_existing(const DirFd& dir, const char* name) {
  return retry_open_at(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

// Keeps the open file when it holds exactly `data`: refreshes its modification time, as a rewrite
// would have, and returns true. Only an empty file needs its type checked: a device such as
// /dev/null reads as empty too (a pipe refuses positioned reads).
bool keep_if_same(int fd, std::span<const std::uint8_t> data) {
  if (data.empty()) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  } else if (!same_contents(fd, data)) {
    return false;
  }
  return ::futimens(fd, nullptr) == 0;
}

// Given `name` opened for reading (or -1 when it could not be): keeps it when it holds `data`,
// otherwise writes `data` over it. True when kept.
IoResult<bool> keep_or_rewrite(const DirFd& dir, const char* name,
                               std::span<const std::uint8_t> data, int rfd) {
  if (rfd >= 0) {
    const bool kept = keep_if_same(rfd, data);
    ::close(rfd);
    if (kept) return true;
  }
  auto r = write_file_at(dir, name, data);
  if (!r) return std::unexpected(r.error());
  return false;
}

}  // namespace

IoResult<bool> store_file_at(const DirFd& dir, const char* name, std::span<const std::uint8_t> data,
                             bool probe_first) {
  // A re-run: most names exist already, so look before trying to create.
  if (probe_first)
    if (int rfd = open_existing(dir, name); rfd >= 0) return keep_or_rewrite(dir, name, data, rfd);
  // A fresh folder costs one open: create exclusively and write.
  int fd = retry_open_at(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    auto r = write_and_close(fd, data);
    if (!r) return std::unexpected(r.error());
    return false;
  }
  if (errno != EEXIST) return os_error(errno);
  return keep_or_rewrite(dir, name, data, open_existing(dir, name));
}

namespace {

// True when `name` is a link whose target is exactly `target`.
bool link_points_at(const DirFd& dir, const char* name, const std::string& target) {
  // One byte more than the target, so that a longer target is not mistaken for it.
  char buf[256];
  std::vector<char> big;
  char* p = buf;
  std::size_t cap = sizeof buf;
  if (target.size() + 1 > cap) {
    big.resize(target.size() + 1);
    p = big.data();
    cap = big.size();
  }
  const ssize_t n = ::readlinkat(dir.get(), name, p, cap);
  return n >= 0 && static_cast<std::size_t>(n) == target.size() &&
         std::memcmp(p, target.data(), target.size()) == 0;
}

}  // namespace

IoResult<bool> replace_symlink_at(const DirFd& dir, const char* name, const std::string& target,
                                  bool probe_first) {
  if (probe_first && link_points_at(dir, name, target)) return true;
  if (::symlinkat(target.c_str(), dir.get(), name) == 0) return false;
  if (errno != EEXIST) return os_error(errno);
  // Something stands there: keep a link that already points at the target.
  if (!probe_first && link_points_at(dir, name, target)) return true;
  // Remove whatever is not a directory; the outcome of the removal does not matter.
  (void)::unlinkat(dir.get(), name, 0);
  if (::symlinkat(target.c_str(), dir.get(), name) == 0) return false;
  return os_error(errno);
}

PublishSet::~PublishSet() {
  for (const auto& p : pending_) ::unlink(p.temp.c_str());
}

IoResult<std::pair<int, std::filesystem::path>> PublishSet::create_temp(
    const std::filesystem::path& final_path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp =
        final_path.parent_path() / fmt::format(".{}.tmp-{}-{}", final_path.filename().native(),
                                               ::getpid(), counter.fetch_add(1));
    int fd = retry_open_at(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      pending_.push_back({temp, final_path});
      return std::pair{fd, temp};
    }
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

Result<void, std::pair<std::filesystem::path, IoError>> PublishSet::check_targets() const {
  for (const auto& p : pending_) {
    struct stat st;
    if (::lstat(p.final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return std::unexpected(std::pair{p.final_path, IoError::from_errno(EISDIR)});
  }
  return {};
}

Result<void, std::pair<std::filesystem::path, IoError>> PublishSet::publish() {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (::rename(pending_[i].temp.c_str(), pending_[i].final_path.c_str()) != 0) {
      auto failure = std::pair{pending_[i].final_path, IoError::from_errno(errno)};
      // The ones renamed already are in place; the rest are removed on destruction.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return std::unexpected(std::move(failure));
    }
  }
  pending_.clear();
  return {};
}

}  // namespace pak
