// The fuzz targets' shared helpers: in-memory files and the byte form of several portal files.
#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/byte_cursor.hpp"
#include "common/byte_writer.hpp"

namespace pak::fuzz {

// Prints the failed condition with its place, then aborts, so that the fuzzer records the input as
// a crash.
void check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", cond, file, line);
  std::abort();
}

// Targets that open files by path read this anonymous in-memory file through its /proc/self/fd
// path.
MemFile::MemFile() {
  fd_ = memfd_create("pak-fuzz-input", 0);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
  if (fd_ >= 0) close(fd_);
}

void MemFile::assign(std::span<const std::uint8_t> bytes) {
  // Truncating first keeps a shorter input from leaving the previous input's tail behind.
  if (ftruncate(fd_, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may write only part of the bytes, so the loop resumes at the offset already written.
    const auto n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// Reads a u32 root, then records of u32 id, u16 length and body, stopping at the first incomplete
// header; a short body is cut to what remains.
PortalFiles split_portal_files(std::span<const std::uint8_t> input) {
  PortalFiles out;
  ByteCursor c(input);
  const auto root = c.read<std::uint32_t>();
  if (!root) return out;
  out.root = *root;
  while (true) {
    const auto id = c.read<std::uint32_t>();
    if (!id) break;
    const auto len = c.read<std::uint16_t>();
    if (!len) break;
    const auto body = c.take(std::min<std::uint64_t>(*len, c.remaining()));
    // Only the first record with an id is kept, so later duplicates are dropped.
    const bool seen = std::any_of(out.files.begin(), out.files.end(),
                                  [&](const auto& f) { return f.first == *id; });
    if (!seen) out.files.emplace_back(*id, Bytes(body->begin(), body->end()));
  }
  return out;
}

Bytes join_portal_files(const PortalFiles& files) {
  ByteWriter w;
  w.put(files.root);
  for (const auto& [id, bytes] : files.files) {
    // Lengths are capped at 0xFFFF, so a 70000-byte file is written as its first 65535 bytes.
    const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size(), 0xFFFF));
    w.put(id).put(len);
    w.bytes(std::span(bytes).first(len));
  }
  return w.take();
}

}  // namespace pak::fuzz
