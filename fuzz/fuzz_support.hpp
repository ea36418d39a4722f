// Helpers shared by the fuzz targets and the seed writer: an in-memory file with a path, the
// byte form that packs several portal files into one fuzz input, and a check that aborts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dat/namespace.hpp"

// Aborts with the failed condition: an invariant of a decoder broken by the current input.
#define FUZZ_CHECK(cond)                                               \
  do {                                                                 \
    if (!(cond)) ::pak::fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace pak::fuzz {

[[noreturn]] void check_failed(const char* cond, const char* file, int line);

// A memory-backed file (memfd) that decoders open by path like any other file. Rewritten for
// every input, so no disk traffic slows the fuzzer.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the contents with `bytes`.
  void assign(std::span<const std::uint8_t> bytes);
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Portal files packed into one input: the root id (u32), then per file its id (u32), its length
// (u16) and its bytes. A cut-off record ends the list; a repeated id keeps the first file.
struct PortalFiles {
  std::uint32_t root = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> files;
};
PortalFiles split_portal_files(std::span<const std::uint8_t> input);
// The packed form; files longer than 0xFFFF bytes are cut to that length.
Bytes join_portal_files(const PortalFiles& files);

}  // namespace pak::fuzz
