// Temporary files renamed into place, and backups of what stood there.
#include "store/pending_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "store/output_layout.hpp"

namespace pak {

// Splits `final_name` at its last slash so that the temporary gets the same folder part: for
// "a/b.bin" the folder is "a/" and the base "b.bin", giving "a/" plus temp_name("b.bin").
IoResult<TempFile> create_temp_at(int dir, std::string_view final_name, const TempNote& note) {
  const auto slash = final_name.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view{} : final_name.substr(0, slash + 1);
  const std::string_view base =
      slash == std::string_view::npos ? final_name : final_name.substr(slash + 1);
  // A name left by a process of the same id that was killed is skipped; a hundred in a row
  // means something else is wrong.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt asks temp_name for a fresh name, whose count has moved on, so a name taken by a
    // leftover is passed over.
    std::string name = std::string(folder) + temp_name(base);
    // The note hears the name before the file exists, so a kill between the two still leaves the
    // name recorded; a refusal returns before anything is created.
    if (note)
      if (auto r = note(name); !r) return std::unexpected(r.error());
    auto fd = open_at(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd) return TempFile{std::move(*fd), std::move(name)};
    // Only a taken name is retried; any other open error ends the creation at once.
    if (fd.error().code() != EEXIST) return std::unexpected(fd.error());
  }
  return os_error(EEXIST);
}

IoResult<std::string> back_up_at(int dir, std::string_view name) {
  const auto slash = name.rfind('/');
  const std::size_t base_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::string backup = std::string(name.substr(0, base_at)) + backup_name(name.substr(base_at));
  // linkat with no flags links a symbolic link at `name` itself rather than its target.
  if (::linkat(dir, std::string(name).c_str(), dir, backup.c_str(), 0) == 0) return backup;
  // An empty name stands for "nothing stood there": restore then removes the final file instead of
  // renaming a backup back.
  if (errno == ENOENT) return std::string();
  return os_error(errno);
}

IoResult<PendingFile> PendingFile::create(const DirFd& dir, std::string final_name,
                                          const TempNote& note) {
  auto temp = create_temp_at(dir.get(), final_name, note);
  if (!temp) return std::unexpected(temp.error());
  return PendingFile(dir.get(), std::move(final_name), std::move(*temp));
}

// The moved-from object is left with empty temporary and backup names, so its destructor removes
// nothing.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_(o.dir_),
      final_(std::move(o.final_)),
      temp_(std::exchange(o.temp_, {})),
      backup_(std::exchange(o.backup_, {})),
      fd_(std::move(o.fd_)),
      placed_(o.placed_) {}

PendingFile::~PendingFile() {
  // Nothing to report from a destructor: a temporary that stays is a visible leftover.
  if (!placed_ && !temp_.empty()) (void)::unlinkat(dir_, temp_.c_str(), 0);
}

IoResult<void> PendingFile::put_in_place(IoResult<void> written, bool sync, bool keep_backup) {
  if (written && sync) written = sync_fd(fd_.get());
  auto done = close_after_write(std::move(fd_), std::move(written));
  if (done && keep_backup) {
    // The backup is linked only after the write has succeeded and before the rename, while the
    // final name still holds the previous contents.
    auto backup = back_up_at(dir_, final_);
    if (backup)
      backup_ = std::move(*backup);
    else
      done = std::unexpected(backup.error());
  }
  if (done && ::renameat(dir_, temp_.c_str(), dir_, final_.c_str()) != 0) done = os_error(errno);
  if (!done) {
    // The error reported is the first one; the clean-up's own failures leave visible leftovers.
    (void)::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    // The rename did not happen, so the final name still holds the previous file and the backup is
    // not needed.
    drop_backup();
    return done;
  }
  placed_ = true;
  // The folder is flushed after the rename so that the rename itself reaches the disk.
  if (sync) {
    const auto slash = final_.rfind('/');
    if (slash == std::string::npos) return sync_fd(dir_);
    auto folder = open_at(dir_, final_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    return sync_fd(folder->get());
  }
  return {};
}

void PendingFile::restore() {
  if (!placed_) return;
  placed_ = false;
  // The temporary's name now is the final file, so it must not be unlinked later.
  temp_.clear();
  if (!backup_.empty())
    (void)::renameat(dir_, std::exchange(backup_, {}).c_str(), dir_, final_.c_str());
  else
    (void)::unlinkat(dir_, final_.c_str(), 0);
}

void PendingFile::drop_backup() {
  if (!backup_.empty()) (void)::unlinkat(dir_, std::exchange(backup_, {}).c_str(), 0);
}

IoResult<void> replace_file_at(const DirFd& dir, const char* name,
                               std::span<const std::uint8_t> data, const TempNote& note) {
  auto file = PendingFile::create(dir, name, note);
  if (!file) return std::unexpected(file.error());
  auto written = write_all_fd(file->fd(), data);
  return file->put_in_place(std::move(written), /*sync=*/false);
}

}  // namespace pak
