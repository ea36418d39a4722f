// The memory floor of holding a bundle: maps as many bytes of anonymous memory as the bundle
// holds, in the same way the bake's byte arena maps them, and writes one byte into every page.
// On a virtual machine whose host backs guest memory lazily this first touch is far from free,
// and no bake that keeps its files in memory can avoid it.
//
// Usage: floor_mem <bytes>
// Prints one line: "bytes B seconds S".
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_mem <bytes>\n");
    return 2;
  }
  const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
  if (size == 0) {
    std::fprintf(stderr, "floor_mem: the size must be a positive number of bytes\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("floor_mem: mmap");
    return 1;
  }
  (void)::madvise(p, size, MADV_HUGEPAGE);
  auto* bytes = static_cast<volatile std::uint8_t*>(p);
  for (std::uint64_t i = 0; i < size; i += 4096) bytes[i] = 1;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bytes %llu seconds %.3f\n", static_cast<unsigned long long>(size), secs);
  return 0;
}
