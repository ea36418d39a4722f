#include "tool/folder_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "tool/output_layout.hpp"

namespace pak {

Result<std::optional<FolderLock>, LockFailure> take_folder_lock(const DirFd& root,
                                                                FolderLock::Mode mode) {
  if (mode == FolderLock::Mode::Shared) {
    struct stat st;
    // The lock file is never removed once made: absent now means no run has locked the folder.
    if (::fstatat(root.get(), OutputLayout::kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
      return std::optional<FolderLock>();
  }
  auto lock = FolderLock::acquire(root, OutputLayout::kLockName, mode);
  if (!lock) {
    if (const auto* held = std::get_if<FolderLock::Held>(&lock.error()))
      return std::unexpected(LockFailure{true, held->holder});
    return std::unexpected(LockFailure{false, std::nullopt, std::get<IoError>(lock.error())});
  }
  return std::optional<FolderLock>(std::move(*lock));
}

}  // namespace pak
