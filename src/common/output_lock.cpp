/*
 * Takes a non-blocking advisory flock on a lock file opened beside a directory descriptor, and
 * reports who holds it when it is taken. acquire opens the file, creating it when allowed, and
 * retries read-only when a write or create is refused. It then locks the file shared or exclusive.
 * An exclusive holder that opened the file for writing replaces its contents with its own process
 * id, which read_holder later parses for the Held error.
 */
#include "common/output_lock.hpp"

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
    // pread at offset 0 reads from the start whatever the descriptor's file offset is.
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  // For "1234\n", from_chars stops at the newline and gives 1234; empty text, junk or "0" gives
  // nullopt.
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

Result<FolderLock, FolderLock::Error> FolderLock::acquire(const DirFd& dir, const char* name,
                                                          Mode mode) {
  const int base = O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  const bool exclusive = mode == Mode::Exclusive;
  auto fd = open_at(dir.get(), name, base | (exclusive ? O_RDWR : O_RDONLY), 0666);
  // This stays false when only the read-only fallback opened the file, so nothing is written.
  bool writable = exclusive && fd.has_value();
  // A user who may not write the file (or create it) can still lock an existing one.
  if (!fd && (fd.error().code() == EACCES || fd.error().code() == EROFS))
    fd = open_at(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(Error(fd.error()));
  int rc;
  do {
    rc = ::flock(fd->get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // With LOCK_NB, EWOULDBLOCK means another process holds an excluding lock.
    if (errno == EWOULDBLOCK) return std::unexpected(Error(Held{read_holder(fd->get())}));
    return std::unexpected(Error(IoError::from_errno(errno)));
  }
  if (writable) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first leaves no tail of a longer earlier id behind the new one.
    if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(Error(IoError::from_errno(errno)));
    auto r = pwrite_all_fd(fd->get(), bytes_of(pid), 0);
    if (!r) return std::unexpected(Error(r.error()));
  }
  return FolderLock(std::move(*fd));
}

}  // namespace pak
