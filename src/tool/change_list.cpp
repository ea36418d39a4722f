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
  if (fd_.valid()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

ToolError ChangeList::error(const IoError& e) const {
  return ToolError::validation(
      fmt::format("write changes list {}: {}", quote_path(path_), e.to_string()));
}

ToolResult<ChangeList> ChangeList::create(const std::optional<std::filesystem::path>& path) {
  ChangeList list;
  if (!path) return list;
  list.path_ = *path;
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
  if (!enabled()) return {};
  if (!folder.empty()) {
    buffer_ += folder;
    buffer_ += '/';
  }
  buffer_ += name;
  buffer_ += '\n';
  if (buffer_.size() >= kFlushBytes) return flush();
  return {};
}

ToolResult<void> ChangeList::commit() {
  if (!enabled()) return {};
  auto written = write_all_fd(fd_.get(), bytes_of(buffer_));
  auto closed = close_after_write(std::move(fd_), std::move(written));
  // fd_ is no longer valid: the temporary is removed here on failure, not by the destructor.
  if (closed && ::renameat(dir_.get(), temp_.c_str(), dir_.get(), path_.filename().c_str()) != 0)
    closed = os_error(errno);
  if (!closed) {
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
    return std::unexpected(error(closed.error()));
  }
  return {};
}

}  // namespace pak
