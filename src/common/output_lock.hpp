// One writer per folder: an advisory lock (flock) on the folder's own descriptor, held for a whole
// run and released when the holder closes it or dies, so a killed run never leaves it taken. A
// folder cannot be removed or replaced from under its holder the way a lock file can; the lock
// file beside it only tells others which process holds the folder.
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "common/fs.hpp"
#include "common/io_error.hpp"

namespace pak {

class FolderLock {
 public:
  enum class Mode {
    Shared,     // readers that must not see a writer at work
    Exclusive,  // the one writer
  };

  // Another process holds the lock in a mode that excludes ours. `holder` is the process id of
  // the exclusive holder, when one holds the folder and its lock file names it.
  struct Held {
    std::optional<long> holder;
  };
  using Error = std::variant<Held, IoError>;

  // Locks the folder `dir` without waiting. An exclusive holder then opens the lock file `name`
  // in it (created when missing, mode 0666 before the umask; a link there is refused with
  // ELOOP), locks it too and writes its decimal process id and a newline into it, when it may
  // write the file; a user who may only read it still gets the lock. The file is never removed;
  // removing or replacing it lets nobody in.
  static Result<FolderLock, Error> acquire(const DirFd& dir, const char* name, Mode mode);

  // The process id recorded in an open lock file, when it holds one.
  static std::optional<long> read_holder(int fd);
  // The process id of the live exclusive holder named by the lock file `name` in `dir`: only a
  // file its writer still holds locked names a live process.
  static std::optional<long> live_holder(const DirFd& dir, const char* name);

 private:
  FolderLock(UniqueFd folder, UniqueFd file) : folder_(std::move(folder)), file_(std::move(file)) {}
  UniqueFd folder_;
  UniqueFd file_;
};

}  // namespace pak
