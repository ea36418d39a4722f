// Writes a planned world to disk: the three data files and, on request, the same bundle as one
// archive, plus a stamp that lets a later run with the same settings skip the work.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "worldgen/world_model.hpp"

namespace pak::worldgen {

inline constexpr std::string_view kArchiveName = "world.qfa";
inline constexpr std::string_view kStampName = ".worldgen-stamp";

struct WorldWriteOptions {
  bool archive = false;  // also write the bundle as kArchiveName
  // Text identifying the settings; written to the stamp file last, after every output file is
  // complete. Empty: no stamp.
  std::string stamp;
};

struct DatWriteCounts {
  std::uint64_t files = 0;
  std::uint64_t compressed_files = 0;
  std::uint64_t content_bytes = 0;  // uncompressed contents
  std::uint64_t file_bytes = 0;     // the data file's length
};

struct WorldWriteSummary {
  std::array<DatWriteCounts, 3> dats{};  // by DatKind
  std::uint64_t archive_bytes = 0;
  double seconds = 0;

  std::uint64_t files() const;
  std::uint64_t content_bytes() const;
  std::uint64_t dat_bytes() const;
};

// A failure with its complete message, e.g. "write \"out/client_cell_1.dat\": ...".
struct WorldgenError {
  std::string message;
};

// Creates `dir` (with missing parents) and writes the world into it. Existing output files are
// replaced; the stamp is removed first and written only after everything else succeeded.
Result<WorldWriteSummary, WorldgenError> write_world(const World& world,
                                                     const std::filesystem::path& dir,
                                                     const WorldWriteOptions& options);

// The stamp text for a preset run: generator revision, preset, seed, archive choice and the
// patched share (named only when there is one, so that stamps of unpatched worlds stay as they
// were).
std::string preset_stamp(Preset preset, std::uint64_t seed, bool archive,
                         std::uint32_t patch_per_million = 0);

// A share in millionths as a percentage without trailing zeros: 10000 -> "1", 5000 -> "0.5".
std::string patch_percent_text(std::uint32_t per_million);

// True when `dir` holds a stamp equal to `stamp` and every file it lists still has the size
// recorded there, so the world need not be written again.
bool stamp_matches(const std::filesystem::path& dir, const std::string& stamp);

}  // namespace pak::worldgen
