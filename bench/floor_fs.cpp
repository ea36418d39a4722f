// The file-system floor of a schema-2 bake: creates, into a fresh folder and on one thread, as
// many files of the same sizes in the same two-level layout, and as many links with the same
// names and targets, as an existing schema-2 output holds. Only the creation is timed; the scan
// of the model output comes first and is not.
//
// Usage: floor_fs [--bundle-order | --folder-order] [--sync] <schema-2 output> <fresh folder>
// Prints one line: "files N bytes B links L dirs D link_seconds K sync_seconds Y seconds S",
// where K is the part of the total S spent creating links and Y the part spent in the one
// syncfs of --sync (0 without it).
//
// --sync ends with one syncfs(2) of the fresh folder's file system, as a bake that publishes
// durably ends its writing: the floor of a bake that syncs is the creation followed by it. The
// caller should sync before starting, so that the syncfs writes back this program's work only.
//
// By default each folder is filled at once, in the order its model lists it (the file system's
// own directory order, the cheapest it can be given). With --bundle-order the work comes in the
// order a bake that writes each shard as it meets it must do it: every shard first, in the order
// of the links sorted by namespace folder and file id, skipping contents already written, then
// every link in that same order. With --folder-order the shards come one prefix folder at a time,
// the folders in ascending name order and each folder's shards in that bundle order, as a bake
// that hashes everything first can write them; the links then come as with --bundle-order.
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
#include <map>
#include <set>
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

struct Counts {
  std::uint64_t files = 0, bytes = 0, links = 0, dirs = 0;
  double link_seconds = 0;  // of the total, the time spent creating links
  double sync_seconds = 0;  // of the total, the time spent in the syncfs of --sync
};

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void create_file(int dir, const std::string& name, const std::vector<std::uint8_t>& buffer,
                 std::uint64_t size, Counts& c) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) die("create " + name);
  write_whole(fd, buffer.data(), size, name);
  if (::close(fd) != 0) die("close " + name);
  ++c.files;
  c.bytes += size;
}

void create_links(int dir, const std::vector<std::pair<std::string, std::string>>& links,
                  Counts& c) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [name, target] : links) {
    if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) die("symlink " + name);
    ++c.links;
  }
  c.link_seconds += since(start);
}

int open_new_dir(int shards_fd, const std::string& name, Counts& c) {
  if (::mkdirat(shards_fd, name.c_str(), 0777) != 0) die("mkdir " + name);
  ++c.dirs;
  const int fd = ::openat(shards_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open " + name);
  return fd;
}

// Fills each folder at once: its files, then its links, folder after folder.
void create_by_folder(int shards_fd, const std::vector<Folder>& folders,
                      const std::vector<std::uint8_t>& buffer, Counts& c) {
  for (const auto& f : folders) {
    const int dir = open_new_dir(shards_fd, f.name, c);
    for (const auto& [name, size] : f.files) create_file(dir, name, buffer, size, c);
    create_links(dir, f.links, c);
    ::close(dir);
  }
}

// The work of a bake in bundle order, worked out before the clock starts so that only the file
// system calls are timed: the shards in the order in which the bundle first meets their contents,
// each with the index of its prefix folder, and the folders in the order they are first needed.
struct BundlePlan {
  struct Shard {
    std::size_t dir;
    std::string name;
    std::uint64_t size;
  };
  std::vector<std::string> dirs;
  std::vector<Shard> shards;
};

BundlePlan plan_bundle_order(const std::vector<Folder>& folders) {
  std::map<std::string, std::uint64_t> sizes;  // "ab/<hash>.bin" -> size
  for (const auto& f : folders)
    for (const auto& [name, size] : f.files) sizes.emplace(f.name + "/" + name, size);
  BundlePlan plan;
  std::map<std::string, std::size_t> dir_index;
  std::set<std::string> seen;
  // Folders come sorted by name and each folder's links sorted by name, which sorts as the id:
  // this is bundle order.
  for (const auto& f : folders)
    for (const auto& [name, target] : f.links) {
      const std::string shard = target.substr(3);  // "../ab/<hash>.bin" -> "ab/<hash>.bin"
      if (!seen.insert(shard).second) continue;
      const auto size = sizes.find(shard);
      if (size == sizes.end()) die("no shard for link " + name + " -> " + target);
      const auto [dir, added] = dir_index.emplace(shard.substr(0, 2), plan.dirs.size());
      if (added) plan.dirs.push_back(dir->first);
      plan.shards.push_back({dir->second, shard.substr(3), size->second});
    }
  return plan;
}

// Reorders a bundle-order plan folder by folder: the prefix folders in ascending name order, each
// folder's shards keeping their bundle order.
void regroup_by_folder(BundlePlan& plan) {
  std::vector<std::size_t> by_name(plan.dirs.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::ranges::sort(by_name, {}, [&](std::size_t i) -> const std::string& { return plan.dirs[i]; });
  std::vector<std::size_t> rank(plan.dirs.size());
  std::vector<std::string> dirs;
  for (std::size_t r = 0; r < by_name.size(); ++r) {
    rank[by_name[r]] = r;
    dirs.push_back(plan.dirs[by_name[r]]);
  }
  for (auto& shard : plan.shards) shard.dir = rank[shard.dir];
  std::ranges::stable_sort(plan.shards, {}, &BundlePlan::Shard::dir);
  plan.dirs = std::move(dirs);
}

// Creates every shard of the plan in its order, then every link in bundle order, with the folders
// kept open as a bake keeps them.
void create_from_plan(int shards_fd, const BundlePlan& plan, const std::vector<Folder>& folders,
                      const std::vector<std::uint8_t>& buffer, Counts& c) {
  std::vector<int> dir_fds(plan.dirs.size(), -1);
  for (const auto& shard : plan.shards) {
    int& dir = dir_fds[shard.dir];
    if (dir < 0) dir = open_new_dir(shards_fd, plan.dirs[shard.dir], c);
    create_file(dir, shard.name, buffer, shard.size, c);
  }
  for (const auto& f : folders) {
    if (f.links.empty()) continue;
    const int dir = open_new_dir(shards_fd, f.name, c);
    create_links(dir, f.links, c);
    ::close(dir);
  }
  for (const int fd : dir_fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  enum class Order { by_folder, bundle, folder_by_folder };
  Order order = Order::by_folder;
  bool sync = false, ordered = false, usage_error = false;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string flag = argv[first];
    if (flag == "--sync" && !sync) {
      sync = true;
    } else if ((flag == "--bundle-order" || flag == "--folder-order") && !ordered) {
      order = flag == "--bundle-order" ? Order::bundle : Order::folder_by_folder;
      ordered = true;
    } else {
      usage_error = true;
    }
  }
  if (usage_error || argc - first != 2) {
    std::fprintf(stderr,
                 "usage: floor_fs [--bundle-order | --folder-order] [--sync] <schema-2 output> "
                 "<fresh folder>\n");
    return 2;
  }
  const std::string model = std::string(argv[first]) + "/shards";
  const std::string fresh = argv[first + 1];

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

  BundlePlan plan;
  if (order != Order::by_folder) {
    for (auto& f : folders) std::ranges::sort(f.links);
    plan = plan_bundle_order(folders);
    if (order == Order::folder_by_folder) regroup_by_folder(plan);
  }

  std::uint64_t largest = 0;
  for (const auto& f : folders)
    for (const auto& [name, size] : f.files) largest = std::max(largest, size);
  // Contents do not matter to the file system, only their sizes: one patterned buffer serves all.
  std::vector<std::uint8_t> buffer(largest);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);

  Counts c;
  const auto start = std::chrono::steady_clock::now();
  if (::mkdir(fresh.c_str(), 0777) != 0) die("mkdir " + fresh);
  const std::string shards = fresh + "/shards";
  if (::mkdir(shards.c_str(), 0777) != 0) die("mkdir " + shards);
  const int shards_fd = ::open(shards.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shards_fd < 0) die("open " + shards);
  if (order != Order::by_folder)
    create_from_plan(shards_fd, plan, folders, buffer, c);
  else
    create_by_folder(shards_fd, folders, buffer, c);
  if (sync) {
    const auto sync_start = std::chrono::steady_clock::now();
    if (::syncfs(shards_fd) != 0) die("syncfs " + shards);
    c.sync_seconds = since(sync_start);
  }
  ::close(shards_fd);
  const double secs = since(start);
  std::printf(
      "files %llu bytes %llu links %llu dirs %llu link_seconds %.3f sync_seconds %.3f seconds "
      "%.3f\n",
      static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.bytes),
      static_cast<unsigned long long>(c.links), static_cast<unsigned long long>(c.dirs),
      c.link_seconds, c.sync_seconds, secs);
  return 0;
}
