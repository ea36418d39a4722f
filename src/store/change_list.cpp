// The upload list of a bake (--changes FILE): its paths collected and written whole.
#include "store/change_list.hpp"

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
  // A list put in place for a publication that did not finish is undone; one never put in place
  // is removed by file_.
  if (placed_) undo();
}

ToolError ChangeList::error(const IoError& e) const {
  return ToolError::io(fmt::format("write changes list {}: {}", quote_path(path_), e.to_string()));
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
  list.dir_ = std::move(*dir);
  auto file = PendingFile::create(list.dir_, name);
  if (!file) return std::unexpected(list.error(file.error()));
  list.file_.emplace(std::move(*file));
  return list;
}

ToolResult<void> ChangeList::flush() {
  auto written = write_all_fd(file_->fd(), bytes_of(buffer_));
  if (!written) return std::unexpected(error(written.error()));
  buffer_.clear();
  return {};
}

ToolResult<void> ChangeList::add(std::string_view folder, std::string_view name) {
  if (!file_ || written_) return {};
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
  if (!file_ || written_) return {};
  written_ = true;
  // The earlier list is kept under a backup name until the publication has succeeded. A list
  // nobody lets this user link or replace (another user's file in a sticky folder) fails here.
  auto written = write_all_fd(file_->fd(), bytes_of(buffer_));
  if (auto r = file_->put_in_place(std::move(written), sync, /*keep_backup=*/true); !r) {
    // A list renamed into place whose folder could not be flushed is in place all the same.
    placed_ = file_->placed();
    return std::unexpected(error(r.error()));
  }
  placed_ = true;
  return {};
}

void ChangeList::undo() {
  if (!placed_) return;
  placed_ = false;
  file_->restore();
}

void ChangeList::finish() {
  if (!placed_) return;
  placed_ = false;
  file_->drop_backup();
}

}  // namespace pak
