// Files written under a temporary name beside their final name and renamed into place, and the
// backups kept while a set of files is published: the names come from the layout
// (store/output_layout.hpp), so that a later run under the folder's lock knows them as leftovers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/io_error.hpp"

namespace pak {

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
