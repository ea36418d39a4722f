// The lock verify and prune take on an output folder: the platform layer's FolderLock on the
// folder itself, shared for readers, exclusive for prune; nobody waits for it.
#pragma once

#include <optional>

#include "common/fs.hpp"
#include "common/io_error.hpp"
#include "common/output_lock.hpp"
#include "common/result.hpp"

namespace pak {

// Why a lock could not be taken.
struct LockFailure {
  bool busy = false;           // another run holds the lock
  std::optional<long> holder;  // busy: the live exclusive holder, when its lock file names it
  IoError error = IoError::other("");  // otherwise: why the lock file could not be opened or locked
};

// Takes the lock of the folder open at `root` without waiting. Exclusive creates the lock file
// when missing (it names the holder); shared creates nothing. The result always holds a lock.
Result<std::optional<FolderLock>, LockFailure> take_folder_lock(const DirFd& root,
                                                                FolderLock::Mode mode);

}  // namespace pak
