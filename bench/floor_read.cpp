// The floor of `pak-slicer verify`: walks a folder the way verify does (each folder's entries in
// name order, never following a link), opens, reads and SHA-256-hashes every regular file and
// reads every link's target, on one thread. Prints
// "files F bytes B links L seconds S" with the seconds of the whole walk.
//
// Usage: floor_read DIR
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Totals {
  std::uint64_t files = 0, bytes = 0, links = 0;
};

std::vector<std::uint8_t> buf(std::size_t{1} << 20);
EVP_MD* md = nullptr;
EVP_MD_CTX* ctx = nullptr;

bool walk(int dir, Totals& t) {
  const int dup_fd = ::dup(dir);
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) return false;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      entries.emplace_back(e->d_name, e->d_type);
  ::closedir(d);
  std::ranges::sort(entries);
  for (const auto& [name, type] : entries) {
    if (type == DT_DIR) {
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !walk(sub, t)) return false;
      ::close(sub);
    } else if (type == DT_LNK) {
      char target[4096];
      if (::readlinkat(dir, name.c_str(), target, sizeof target) < 0) return false;
      ++t.links;
    } else if (type == DT_REG) {
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat st;
      if (::fstat(fd, &st) != 0) return false;
      EVP_DigestInit_ex2(ctx, md, nullptr);
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
        t.bytes += static_cast<std::uint64_t>(n);
      }
      unsigned char digest[32];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx, digest, &len);
      ::close(fd);
      ++t.files;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_read DIR\n");
    return 2;
  }
  md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ctx = EVP_MD_CTX_new();
  const auto start = std::chrono::steady_clock::now();
  const int root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Totals t;
  if (root < 0 || !walk(root, t)) {
    std::perror("floor_read");
    return 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %llu bytes %llu links %llu seconds %.3f\n",
              static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.bytes),
              static_cast<unsigned long long>(t.links), secs);
  return 0;
}
