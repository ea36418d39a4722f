#include "tool/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pak {

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderLock, LockFailure> take_folder_lock(const DirFd& root, LockMode mode) {
  const bool exclusive = mode == LockMode::Exclusive;
  const int flags = exclusive ? O_RDWR | O_CREAT : O_RDONLY;
  int fd;
  do {
    fd = ::openat(root.get(), kLockFileName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (!exclusive && errno == ENOENT) return FolderLock();
    return std::unexpected(LockFailure{false, IoError::from_errno(errno)});
  }
  FolderLock lock(fd);
  int r;
  do {
    r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    return std::unexpected(LockFailure{err == EWOULDBLOCK, IoError::from_errno(err)});
  }
  return lock;
}

}  // namespace pak
