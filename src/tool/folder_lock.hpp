// The output folder's lock: one advisory file lock (flock) on `.pak-slicer.lock` in the folder's
// root. A bake and prune take it exclusively, verify shared; nobody waits for it.
#pragma once

#include <expected>
#include <utility>

#include "common/io_error.hpp"
#include "common/result.hpp"
#include "tool/fs_util.hpp"

namespace pak {

inline constexpr const char* kLockFileName = ".pak-slicer.lock";

enum class LockMode {
  Shared,     // readers: opens the lock file read-only if it exists and creates nothing
  Exclusive,  // writers: creates the lock file when missing
};

// Why a lock could not be taken.
struct LockFailure {
  bool busy = false;                   // another run holds the lock
  IoError error = IoError::other("");  // otherwise: why the lock file could not be opened or locked
};

// A held lock, released when destroyed (or when the process ends, however it ends).
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend Result<FolderLock, LockFailure> take_folder_lock(const DirFd&, LockMode);
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock of the folder open at `root` without waiting (LOCK_NB). A shared lock on a folder
// without a lock file holds nothing: no run has locked it, and a reader must not create files.
Result<FolderLock, LockFailure> take_folder_lock(const DirFd& root, LockMode mode);

}  // namespace pak
