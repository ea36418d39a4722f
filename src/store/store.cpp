// Shards and links stored in place: created exclusively, kept when right, else replaced.
#include "store/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pak {

namespace {

// True when the open file holds exactly `data` and nothing after it. The last read asks for one
// byte more than is left: a regular file answers it short exactly when it ends where `data`
// does.
bool same_contents(int fd, std::span<const std::uint8_t> data) {
  // One buffer for every comparison: a repair run compares a million files.
  thread_local std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t done = 0;
  for (;;) {
    const std::size_t left = data.size() - done;
    const std::size_t want = std::min(buf.size(), left + 1);
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (got > left) return false;  // longer than `data`
    if (std::memcmp(buf.data(), data.data() + done, got) != 0) return false;
    done += got;
    if (got < want) return done == data.size();  // the end of the file
  }
}

// What a shard of `size` bytes is kept as, without its contents looked at: a regular file of that
// size (as `st` describes it, not followed through a link).
bool of_size(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// Decides about what `st` describes at `name`: kept, replaced, or an error for a folder.
IoResult<StoreOutcome> keep_or_replace(const DirFd& dir, const char* name,
                                       std::span<const std::uint8_t> data, StoreMode mode,
                                       const struct stat& st, const TempNote& note) {
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (of_size(st, data.size())) {
    if (!mode.check_contents) return StoreOutcome::Kept;
    // Not followed through a link that replaced the file since, and no wait on a FIFO.
    auto fd = open_at(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd && same_contents(fd->get(), data)) return StoreOutcome::Kept;
    // Unreadable or different: replaced like anything else that is not right.
  }
  auto r = replace_file_at(dir, name, data, note);
  if (!r) return std::unexpected(r.error());
  return StoreOutcome::Replaced;
}

}  // namespace

IoResult<StoreOutcome> store_file_at(const DirFd& dir, const char* name,
                                     std::span<const std::uint8_t> data, StoreMode mode,
                                     const TempNote& note) {
  struct stat st;
  if (mode.look_first) {
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      return keep_or_replace(dir, name, data, mode, st, note);
    if (errno != ENOENT) return os_error(errno);
  }
  // A fresh folder costs one open per file: create exclusively (never through a link) and write.
  auto fd = open_at(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd) {
    auto written = write_all_fd(fd->get(), data);
    auto closed = close_after_write(std::move(*fd), std::move(written));
    if (!closed) {
      // No partial file may stay under a name that promises the whole contents; if it cannot be
      // removed either, the error says so (the next run replaces it: its size is wrong).
      if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT)
        return std::unexpected(IoError::other(
            fmt::format("{}; the partial file could not be removed: {}", closed.error().to_string(),
                        IoError::from_errno(errno).to_string())));
      return std::unexpected(closed.error());
    }
    return StoreOutcome::Created;
  }
  if (fd.error().code() != EEXIST) return std::unexpected(fd.error());
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  return keep_or_replace(dir, name, data, mode, st, note);
}

bool file_of_size_at(const DirFd& dir, const char* name, std::uint64_t size) {
  struct stat st;
  return ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && of_size(st, size);
}

namespace {

enum class LinkState { Matches, Missing, Other };

// What stands at `name`: a link whose target is exactly `target`, nothing, or something else.
LinkState read_link_state(const DirFd& dir, const char* name, const std::string& target) {
  // One byte more than the target, so that a longer target is not mistaken for it.
  char small[256];
  std::vector<char> big;
  char* p = small;
  std::size_t cap = sizeof small;
  if (target.size() + 1 > cap) {
    big.resize(target.size() + 1);
    p = big.data();
    cap = big.size();
  }
  const ssize_t n = ::readlinkat(dir.get(), name, p, cap);
  if (n < 0) return errno == ENOENT ? LinkState::Missing : LinkState::Other;
  return static_cast<std::size_t>(n) == target.size() &&
                 std::memcmp(p, target.data(), target.size()) == 0
             ? LinkState::Matches
             : LinkState::Other;
}

}  // namespace

IoResult<StoreOutcome> store_symlink_at(const DirFd& dir, const char* name,
                                        const std::string& target, bool look_first) {
  LinkState state = LinkState::Missing;
  if (look_first) {
    state = read_link_state(dir, name, target);
    if (state == LinkState::Matches) return StoreOutcome::Kept;
  }
  if (state == LinkState::Missing) {
    if (::symlinkat(target.c_str(), dir.get(), name) == 0) return StoreOutcome::Created;
    if (errno != EEXIST) return os_error(errno);
    if (read_link_state(dir, name, target) == LinkState::Matches) return StoreOutcome::Kept;
  }
  // Something else stands there: its removal is the step that fails when anything does.
  if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) return os_error(errno);
  if (::symlinkat(target.c_str(), dir.get(), name) != 0) return os_error(errno);
  return StoreOutcome::Replaced;
}

bool symlink_matches_at(const DirFd& dir, const char* name, const std::string& target) {
  return read_link_state(dir, name, target) == LinkState::Matches;
}

bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  return same_file_contents_at(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str());
}

bool same_file_contents_at(int dir_a, const char* a, int dir_b, const char* b) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  auto fa = open_at(dir_a, a, kFlags);
  auto fb = open_at(dir_b, b, kFlags);
  struct stat sa, sb;
  if (!fa || !fb || ::fstat(fa->get(), &sa) != 0 || ::fstat(fb->get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  // Equal sizes: the files are read side by side to that size.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::uint8_t> buf_a(kChunk), buf_b(kChunk);
  for (off_t done = 0; done < sa.st_size;) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(sa.st_size - done, kChunk));
    const auto at = static_cast<std::uint64_t>(done);
    if (!pread_exact(fa->get(), std::span(buf_a).first(n), at) ||
        !pread_exact(fb->get(), std::span(buf_b).first(n), at) ||
        std::memcmp(buf_a.data(), buf_b.data(), n) != 0)
      return false;
    done += static_cast<off_t>(n);
  }
  return true;
}

}  // namespace pak
