// File-system helpers of the bake: directory creation with missing parents, files written
// relative to open directory descriptors, and root files published by rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace pak {

// Creates `path` and its missing parents with mode 0777 (before the umask). An existing
// directory (or a link to one) is accepted; anything else existing at a path gives EEXIST
// ("File exists (os error 17)"), which std::filesystem::create_directories does not report.
IoResult<void> create_dir_all(const std::filesystem::path& path);

// An open directory descriptor (O_DIRECTORY, close-on-exec), closed on destruction.
class DirFd {
 public:
  DirFd() = default;
  static IoResult<DirFd> open(const std::filesystem::path& path);
  // Opens `name` below this directory.
  IoResult<DirFd> open_sub(const char* name) const;
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  explicit DirFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Closes `fd` after a write whose outcome was `written`; a failed close turns a successful write
// into the close's error (the data may not have reached the file).
IoResult<void> close_after_write(int fd, IoResult<void> written);

// Creates or truncates `name` in `dir` (mode 0666 before the umask) and writes `data` to it.
IoResult<void> write_file_at(const DirFd& dir, const char* name,
                             std::span<const std::uint8_t> data);

// Stores `data` under `name` in `dir` with the same result as write_file_at, but keeps an
// existing regular file that already holds exactly these bytes (only its modification time is
// refreshed): on a re-run into the same folder that saves rewriting every shard. Returns whether
// an existing file was kept. `probe_first` looks for an existing file before trying to create
// one, which is cheaper when most names exist (pass the previous call's result).
IoResult<bool> store_file_at(const DirFd& dir, const char* name, std::span<const std::uint8_t> data,
                             bool probe_first = false);

// Makes `name` in `dir` a symbolic link to `target`. Whatever non-directory stands at `name` is
// replaced; a link that already has this target is kept (returns true). A directory there makes
// the creation fail with EEXIST. `probe_first` reads an existing link before trying to create
// one (pass the previous call's result).
IoResult<bool> replace_symlink_at(const DirFd& dir, const char* name, const std::string& target,
                                  bool probe_first = false);

// Files written under unique temporary names in their final folder and renamed into place
// together once everything has succeeded. Temporary files still pending when the set is
// destroyed are removed, so a failed run leaves none behind.
class PublishSet {
 public:
  struct Pending {
    std::filesystem::path temp;
    std::filesystem::path final_path;
  };

  PublishSet() = default;
  PublishSet(const PublishSet&) = delete;
  PublishSet& operator=(const PublishSet&) = delete;
  ~PublishSet();

  // Creates a new, empty file with a unique name beside `final_path` (O_CREAT|O_EXCL, mode 0666
  // before the umask) and records it. Returns its descriptor (the caller closes it) and path.
  IoResult<std::pair<int, std::filesystem::path>> create_temp(
      const std::filesystem::path& final_path);
  // When a final path is a directory: that path and the error a write there would meet
  // (EISDIR); nothing otherwise. Checked for all entries before the first rename.
  Result<void, std::pair<std::filesystem::path, IoError>> check_targets() const;
  // Renames every temporary file into place, in the order they were created. Fails with the
  // final path whose rename failed.
  Result<void, std::pair<std::filesystem::path, IoError>> publish();

 private:
  std::vector<Pending> pending_;
};

}  // namespace pak
