// The platform layer for file-system work: owned descriptors, opens that survive interruption,
// whole-buffer writes and exact positioned reads, folder listing and creation, flushing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace pak {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now and returns what close(2) reported.
  IoResult<void> close();

 private:
  int fd_ = -1;
};

// openat(2) with O_CLOEXEC added, repeated while a signal interrupts it. `dir` may be AT_FDCWD.
IoResult<UniqueFd> open_at(int dir, const char* name, int flags, mode_t mode = 0);

// An open folder (O_DIRECTORY, close-on-exec) that names below it are resolved against.
class DirFd {
 public:
  DirFd() = default;
  // Opens a folder; a link to a folder is followed.
  static IoResult<DirFd> open(const std::filesystem::path& path);
  // Opens the folder `name` below this one; a link to a folder is followed.
  IoResult<DirFd> open_sub(const char* name) const;
  // Opens the folder `relative` ('/'-separated, "" for this folder itself) below this one
  // without following any link on the way and without leaving this folder: a link anywhere on
  // the way fails with ELOOP, a path that climbs out with EXDEV.
  IoResult<DirFd> open_beneath(std::string_view relative) const;
  // Creates the folder `name` directly in this one when it is missing (mode 0777 before the
  // umask) and opens it, never through a link: a link standing there fails with ELOOP, anything
  // else but a folder with ENOTDIR.
  IoResult<DirFd> make_sub(const char* name) const;
  // A second descriptor of the same open folder.
  IoResult<DirFd> duplicate() const;
  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  explicit DirFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The bytes of a text, for the writes below.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One entry of a folder listing: its name and its type, a DT_* value of <dirent.h> (looked up with
// fstatat where the file system does not give it, DT_UNKNOWN when that fails too).
struct DirEntry {
  std::string name;
  unsigned char type;
};
// The entries of the open folder `fd` but "." and "..", sorted by name byte by byte. `fd` stays
// open: the listing reads a duplicate of it (which shares its read position).
IoResult<std::vector<DirEntry>> list_dir(int fd);

// Writes all of `data` at the descriptor's current position: interrupted writes are repeated,
// short ones continued, and a write that accepts no bytes is "failed to write whole buffer".
IoResult<void> write_all_fd(int fd, std::span<const std::uint8_t> data);

// Writes all of `data` at `offset`, leaving the descriptor's position alone.
IoResult<void> pwrite_all_fd(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Fills all of `buf` from `offset`, leaving the descriptor's position alone: interrupted reads
// are repeated, short ones continued, and a file that ends first is "failed to fill whole
// buffer" (IoError::unexpected_eof).
IoResult<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// Closes `fd` after a write whose outcome was `written`; a failed close turns a successful write
// into the close's error (the data may not have reached the file).
IoResult<void> close_after_write(UniqueFd fd, IoResult<void> written);

// Flushes the file or folder open at `fd` to the disk (fsync(2)).
IoResult<void> sync_fd(int fd);
// Flushes everything of the file system holding `fd` to the disk at once (syncfs(2)).
IoResult<void> sync_file_system(int fd);

// Creates `path` and its missing parents with mode 0777 (before the umask). An existing
// folder (or a link to one) is accepted; anything else existing at a path gives EEXIST
// ("File exists (os error 17)"), which std::filesystem::create_directories does not report.
IoResult<void> create_dir_all(const std::filesystem::path& path);

}  // namespace pak
