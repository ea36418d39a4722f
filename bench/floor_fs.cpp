// The file-system floor of a schema-2 bake: creates, into a fresh folder and on one thread, as
// many files of the same sizes in the same two-level layout, and as many links with the same
// names and targets, as an existing schema-2 output holds. Only the creation is timed; the scan
// of the model output comes first and is not.
//
// Usage: floor_fs <schema-2 output> <fresh folder>
// Prints one line: "files N bytes B links L dirs D seconds S".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "floor_fs: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Folder {
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  std::vector<std::pair<std::string, std::string>> links;    // name, target
};

// Lists one folder below `shards`: its regular files with their sizes and its links with their
// targets.
Folder scan_folder(int shards, const char* name) {
  Folder f{name, {}, {}};
  const int fd = ::openat(shards, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die(std::string("open ") + name);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) die(std::string("fdopendir ") + name);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) die(e->d_name);
    if (S_ISREG(st.st_mode)) {
      f.files.emplace_back(e->d_name, static_cast<std::uint64_t>(st.st_size));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(fd, e->d_name, target, sizeof target);
      if (n < 0) die(e->d_name);
      f.links.emplace_back(e->d_name, std::string(target, static_cast<std::size_t>(n)));
    }
  }
  ::closedir(dir);
  return f;
}

void write_whole(int fd, const std::uint8_t* data, std::uint64_t size, const std::string& name) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write " + name);
    done += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_fs <schema-2 output> <fresh folder>\n");
    return 2;
  }
  const std::string model = std::string(argv[1]) + "/shards";
  const std::string fresh = argv[2];

  const int model_fd = ::open(model.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (model_fd < 0) die("open " + model);
  std::vector<Folder> folders;
  {
    DIR* dir = ::fdopendir(::dup(model_fd));
    if (dir == nullptr) die("fdopendir " + model);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    std::ranges::sort(names);
    for (const auto& n : names) folders.push_back(scan_folder(model_fd, n.c_str()));
  }
  ::close(model_fd);

  std::uint64_t largest = 0;
  for (const auto& f : folders)
    for (const auto& [name, size] : f.files) largest = std::max(largest, size);
  // Contents do not matter to the file system, only their sizes: one patterned buffer serves all.
  std::vector<std::uint8_t> buffer(largest);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);

  std::uint64_t files = 0, bytes = 0, links = 0, dirs = 0;
  const auto start = std::chrono::steady_clock::now();
  if (::mkdir(fresh.c_str(), 0777) != 0) die("mkdir " + fresh);
  const std::string shards = fresh + "/shards";
  if (::mkdir(shards.c_str(), 0777) != 0) die("mkdir " + shards);
  const int shards_fd = ::open(shards.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shards_fd < 0) die("open " + shards);
  for (const auto& f : folders) {
    if (::mkdirat(shards_fd, f.name.c_str(), 0777) != 0) die("mkdir " + f.name);
    ++dirs;
    const int dir = ::openat(shards_fd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("open " + f.name);
    for (const auto& [name, size] : f.files) {
      const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) die("create " + name);
      write_whole(fd, buffer.data(), size, name);
      if (::close(fd) != 0) die("close " + name);
      ++files;
      bytes += size;
    }
    for (const auto& [name, target] : f.links) {
      if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) die("symlink " + name);
      ++links;
    }
    ::close(dir);
  }
  ::close(shards_fd);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %llu bytes %llu links %llu dirs %llu seconds %.3f\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(links), static_cast<unsigned long long>(dirs), secs);
  return 0;
}
