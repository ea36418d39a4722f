// The folder lock: flock on the folder, and the lock file naming the holder's process.
#include "store/output_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace pak {

std::optional<long> FolderLock::read_holder(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

namespace {

// flock without waiting; false when another descriptor holds a lock that excludes this one.
IoResult<bool> try_flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return os_error(errno);
}

}  // namespace

std::optional<long> FolderLock::live_holder(const DirFd& dir, const char* name) {
  auto fd = open_at(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  // A file nobody holds names a process that has ended (or another folder's holder, after a
  // copy): say nothing rather than name the wrong process.
  auto free = try_flock(fd->get(), LOCK_SH);
  if (!free || *free) return std::nullopt;
  return read_holder(fd->get());
}

Result<FolderLock, FolderLock::Error> FolderLock::acquire(const DirFd& dir, const char* name,
                                                          Mode mode) {
  const bool exclusive = mode == Mode::Exclusive;
  // A lock belongs to an open file description: this lock opens the folder anew (not a dup,
  // which would share the caller's description and its lock).
  auto reopened = open_at(dir.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!reopened) return std::unexpected(Error(reopened.error()));
  UniqueFd folder_fd = std::move(*reopened);
  if (!folder_fd.valid()) return std::unexpected(Error(IoError::from_errno(errno)));
  auto locked = try_flock(folder_fd.get(), exclusive ? LOCK_EX : LOCK_SH);
  if (!locked) return std::unexpected(Error(locked.error()));
  if (!*locked) return std::unexpected(Error(Held{live_holder(dir, name)}));
  if (!exclusive) {
    // A reader also respects a writer of an earlier version, which locks only the file.
    auto file = open_at(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return FolderLock(std::move(folder_fd), UniqueFd());
    auto file_locked = try_flock(file->get(), LOCK_SH);
    if (!file_locked) return std::unexpected(Error(file_locked.error()));
    if (!*file_locked) return std::unexpected(Error(Held{read_holder(file->get())}));
    return FolderLock(std::move(folder_fd), std::move(*file));
  }

  const int base = O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  auto fd = open_at(dir.get(), name, base | O_RDWR, 0666);
  bool writable = fd.has_value();
  // A user who may not write the file can still lock the folder when the file exists; one who
  // may not create it gets the creation's error (Permission denied), not "No such file".
  if (!fd && (fd.error().code() == EACCES || fd.error().code() == EROFS)) {
    auto read_only = open_at(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (read_only) fd = std::move(read_only);
  }
  if (!fd) return std::unexpected(Error(fd.error()));
  if (writable) {
    // The file is locked too, so that others can tell a live holder's process id from a stale
    // one, and so that earlier versions, which lock only the file, are kept out as well.
    auto file_locked = try_flock(fd->get(), LOCK_EX);
    if (!file_locked) return std::unexpected(Error(file_locked.error()));
    if (!*file_locked) return std::unexpected(Error(Held{read_holder(fd->get())}));
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(Error(IoError::from_errno(errno)));
    auto r = pwrite_all_fd(fd->get(), bytes_of(pid), 0);
    if (!r) return std::unexpected(Error(r.error()));
    return FolderLock(std::move(folder_fd), std::move(*fd));
  }
  return FolderLock(std::move(folder_fd), UniqueFd());
}

}  // namespace pak
