// One writer per folder: an advisory lock (flock) on a lock file in the folder, held for a whole
// run and released when the holder closes it or dies, so a killed run never leaves it taken.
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

  // Another process holds the lock in a mode that excludes ours. `holder` is the process id the
  // last exclusive holder wrote into the file, when it could be read.
  struct Held {
    std::optional<long> holder;
  };
  using Error = std::variant<Held, IoError>;

  // Opens `name` in `dir` (created when missing, mode 0666 before the umask; a link there is
  // refused with ELOOP) and takes the lock without waiting. An exclusive holder writes its
  // decimal process id and a newline into the file, when it may write the file; a user who may
  // only read it still gets the lock. The file is never removed.
  static Result<FolderLock, Error> acquire(const DirFd& dir, const char* name, Mode mode);

  // The process id recorded in an open lock file, when it holds one.
  static std::optional<long> read_holder(int fd);

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pak
