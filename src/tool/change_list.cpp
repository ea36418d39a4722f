#include "tool/change_list.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace pak {

namespace {

constexpr std::size_t kFlushBytes = 1 << 16;

}  // namespace

ChangeList::~ChangeList() {
  // Nothing to report from a destructor: a temporary that stays is a visible leftover.
  if (fd_.valid()) (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
  if (placed_) undo();
}

ToolError ChangeList::error(const IoError& e) const {
  return ToolError::validation(
      fmt::format("write changes list {}: {}", quote_path(path_), e.to_string()));
}

ToolResult<ChangeList> ChangeList::create(const std::optional<std::filesystem::path>& path,
                                          bool nul) {
  ChangeList list;
  if (!path) return list;
  list.path_ = *path;
  list.nul_ = nul;
  const auto name = path->filename().string();
  auto folder = path->parent_path();
  if (folder.empty()) folder = ".";
  auto dir = DirFd::open(folder);
  if (!dir) return std::unexpected(list.error(dir.error()));
  // A name that is no file name ("", ".", "..") or a folder cannot be renamed over: found now,
  // not after the whole run.
  struct stat st;
  if (name.empty() || name == "." || name == ".." ||
      (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
    return std::unexpected(list.error(IoError::from_errno(EISDIR)));
  auto temp = create_temp_at(dir->get(), name);
  if (!temp) return std::unexpected(list.error(temp.error()));
  list.dir_ = std::move(*dir);
  list.temp_ = std::move(temp->name);
  list.fd_ = std::move(temp->fd);
  return list;
}

ToolResult<void> ChangeList::flush() {
  auto written = write_all_fd(fd_.get(), bytes_of(buffer_));
  if (!written) return std::unexpected(error(written.error()));
  buffer_.clear();
  return {};
}

ToolResult<void> ChangeList::add(std::string_view folder, std::string_view name) {
  if (!fd_.valid()) return {};
  std::string path;
  if (!folder.empty()) {
    path += folder;
    path += '/';
  }
  path += name;
  if (nul_) {
    buffer_ += path;
    buffer_ += '\0';
  } else {
    // Quoting changes nothing but the quotes around a path that reads as it is.
    auto quoted = quote(path);
    buffer_ += quoted.size() == path.size() + 2 ? path : quoted;
    buffer_ += '\n';
  }
  if (buffer_.size() >= kFlushBytes) return flush();
  return {};
}

ToolResult<void> ChangeList::put_in_place(bool sync) {
  if (!fd_.valid()) return {};
  auto written = write_all_fd(fd_.get(), bytes_of(buffer_));
  if (written && sync && ::fsync(fd_.get()) != 0) written = os_error(errno);
  auto done = close_after_write(std::move(fd_), std::move(written));
  const auto name = path_.filename();
  // The earlier list is kept under a backup name until the publication has succeeded. A list
  // nobody lets this user link or replace (another user's file in a sticky folder) fails here.
  if (done) {
    auto backup = backup_name(name.native());
    if (::linkat(dir_.get(), name.c_str(), dir_.get(), backup.c_str(), 0) == 0)
      backup_ = std::move(backup);
    else if (errno != ENOENT)
      done = os_error(errno);
  }
  if (done && ::renameat(dir_.get(), temp_.c_str(), dir_.get(), name.c_str()) != 0)
    done = os_error(errno);
  if (!done) {
    (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
    if (!backup_.empty()) (void)::unlinkat(dir_.get(), std::exchange(backup_, {}).c_str(), 0);
    return std::unexpected(error(done.error()));
  }
  placed_ = true;
  if (sync && ::fsync(dir_.get()) != 0) return std::unexpected(error(IoError::from_errno(errno)));
  return {};
}

void ChangeList::undo() {
  if (!placed_) return;
  placed_ = false;
  const auto name = path_.filename();
  // Best effort: the run already fails with the publication's error.
  if (!backup_.empty())
    (void)::renameat(dir_.get(), std::exchange(backup_, {}).c_str(), dir_.get(), name.c_str());
  else
    (void)::unlinkat(dir_.get(), name.c_str(), 0);
}

void ChangeList::finish() {
  if (!placed_) return;
  placed_ = false;
  // A backup that cannot be removed stays as a visible leftover beside the list.
  if (!backup_.empty()) (void)::unlinkat(dir_.get(), std::exchange(backup_, {}).c_str(), 0);
}

}  // namespace pak
