/*
 * Maps FolderLock::acquire on the folder's lock name to a LockFailure: a held lock becomes busy
 * with its holder's id, and any other error is taken as the IoError alternative.
 */
#include "tool/folder_lock.hpp"

#include <variant>

#include "tool/output_layout.hpp"

namespace pak {

Result<std::optional<FolderLock>, LockFailure> take_folder_lock(const DirFd& root,
                                                                FolderLock::Mode mode) {
  auto lock = FolderLock::acquire(root, OutputLayout::kLockName, mode);
  if (!lock) {
    if (const auto* held = std::get_if<FolderLock::Held>(&lock.error()))
      return std::unexpected(LockFailure{true, held->holder});
    return std::unexpected(LockFailure{false, std::nullopt, std::get<IoError>(lock.error())});
  }
  return std::optional<FolderLock>(std::move(*lock));
}

}  // namespace pak
