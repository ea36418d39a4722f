// The platform layer for file-system work: owned descriptors, opens that survive interruption,
// whole-buffer writes, folder creation, the names of temporary and backup files, and files
// replaced through a temporary name and a rename.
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

// Closes `fd` after a write whose outcome was `written`; a failed close turns a successful write
// into the close's error (the data may not have reached the file).
IoResult<void> close_after_write(UniqueFd fd, IoResult<void> written);

// Flushes the file or folder open at `fd` to the disk (fsync(2)).
// Reads exactly `out.size()` bytes at `offset`; a file that ends first fails (unexpected end).
IoResult<void> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
IoResult<void> sync_fd(int fd);
// Flushes everything of the file system holding `fd` to the disk at once (syncfs(2)).
IoResult<void> sync_file_system(int fd);

// Creates `path` and its missing parents with mode 0777 (before the umask). An existing
// folder (or a link to one) is accepted; anything else existing at a path gives EEXIST
// ("File exists (os error 17)"), which std::filesystem::create_directories does not report.
IoResult<void> create_dir_all(const std::filesystem::path& path);

// Names of the files a run keeps beside a final file while it works: `.{final}.tmp-{pid}-{n}`
// for a temporary holding new contents, `.{final}.bak-{pid}-{n}` for a hard link holding the
// previous contents while a set of files is published. `n` counts up within the process.
std::string temp_name(std::string_view final_name);
std::string backup_name(std::string_view final_name);

// True when `name` (a file name without folder) has the form of a temporary or backup file
// above. Under the output folder's lock, such a file is a leftover of a run that was killed.
bool is_leftover_name(std::string_view name);

// Told the name of a temporary file just before it is created in a folder, so that a run killed
// before removing it can find it later. It may refuse (its error ends the creation).
using TempNote = std::function<IoResult<void>(std::string_view temp_name)>;

struct TempFile {
  UniqueFd fd;       // open for writing
  std::string name;  // in the folder it was created in
};

// Creates a new, empty file under a temporary name for `final_name` in `dir` (O_CREAT|O_EXCL,
// mode 0666 before the umask). `final_name` may hold folders below `dir`; the temporary goes
// beside the final file and `name` is then relative to `dir` as well.
IoResult<TempFile> create_temp_at(int dir, std::string_view final_name, const TempNote& note = {});

// Hard-links what stands at `name` in `dir` (a file, or a link itself, never followed) to a new
// backup name beside it and returns that name; "" when nothing stands there.
IoResult<std::string> back_up_at(int dir, std::string_view name);

// A file written under a temporary name beside its final name and renamed over it once whole,
// so that readers find the old file or the new one, never a part of it. Whatever stands at the
// final name (a file, a link, a FIFO) is replaced, never opened or written through. A temporary
// never put in place is removed when this goes. The folder's descriptor is borrowed: it must stay
// open as long as this lives.
class PendingFile {
 public:
  // Creates the temporary for `final_name` (which may hold folders below `dir`).
  static IoResult<PendingFile> create(const DirFd& dir, std::string final_name,
                                      const TempNote& note = {});
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // The temporary, open for reading and writing, until put_in_place.
  int fd() const { return fd_.get(); }
  // Renamed over the final name (and not restored since).
  bool placed() const { return placed_; }

  // Closes the temporary after a write whose outcome was `written` (with `sync`, after flushing
  // it and, once renamed, its folder to the disk). With `keep_backup`, what stood at the final
  // name is kept under a backup name until restore() or drop_backup(). Then renames the
  // temporary over the final name. On failure the temporary and the backup are gone and the final
  // name is as it was.
  IoResult<void> put_in_place(IoResult<void> written, bool sync, bool keep_backup = false);
  // After put_in_place with a backup: the previous file back at the final name, or no file when
  // there was none. Best effort: the caller is already failing.
  void restore();
  // After put_in_place with a backup: removes the backup. Best effort: one left is a leftover
  // that the next run (or the user) removes.
  void drop_backup();

 private:
  PendingFile(int dir, std::string final_name, TempFile temp)
      : dir_(dir),
        final_(std::move(final_name)),
        temp_(std::move(temp.name)),
        fd_(std::move(temp.fd)) {}
  int dir_;
  std::string final_, temp_, backup_;
  UniqueFd fd_;
  bool placed_ = false;
};

// Writes `data` through a PendingFile for `name` in `dir`.
IoResult<void> replace_file_at(const DirFd& dir, const char* name,
                               std::span<const std::uint8_t> data, const TempNote& note = {});

}  // namespace pak
