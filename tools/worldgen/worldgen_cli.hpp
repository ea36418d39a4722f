// The command line of pak-worldgen.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "worldgen/world_model.hpp"

namespace pak::worldgen {

struct WorldgenOptions {
  Preset preset = Preset::Demo;
  std::uint64_t seed = 1;
  std::filesystem::path output;
  bool archive = false;
  bool reuse = false;  // skip the run when the output's stamp matches these settings
  std::uint32_t patch_per_million = 0;  // --patch PERCENT, in millionths of the files
};

// Decimal u64: digits only (no sign, no prefix, no spaces), at most 18446744073709551615.
Result<std::uint64_t, std::string> parse_seed(std::string_view text);

// A percentage of files to patch, "0" to "100" with at most four decimals ("1", "0.5"), in
// millionths: "1" gives 10000.
Result<std::uint32_t, std::string> parse_patch_percent(std::string_view text);

// The options, or the exit status after help or version (0) or a usage error (2) was printed.
std::variant<WorldgenOptions, int> parse_worldgen_command_line(int argc, const char* const* argv);

// The whole run; returns the exit status: 0 done, 1 failed (one "Error: " line), 2 bad arguments.
int run_worldgen(int argc, const char* const* argv);

}  // namespace pak::worldgen
