// The command line of pak-slicer: options, their value parsers, and the run driver.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include "common/result.hpp"

#include "assets/boot_ids.hpp"

namespace pak {

// The validated options of one run.
struct PakSlicerOptions {
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> eor_portal;
  std::optional<std::filesystem::path> eor_cell;
  std::optional<std::filesystem::path> eor_local;
  std::uint32_t boot_landblock = kDefaultSpawnLandblock;
  std::uint32_t manifest_version = 2;
  std::filesystem::path output;
};

// Hexadecimal u32 with an optional "0x"/"0X" prefix and one optional "+"; on failure the message
// "invalid hex u32 {quoted text}: {reason}".
Result<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// Decimal u32: one optional "+", then digits only (leading zeros allowed), at most 4294967295.
// On failure the reason ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
Result<std::uint32_t, std::string> parse_decimal_u32(std::string_view text);

// Parses the arguments. Returns the options, or the exit status after the parser has printed
// help (status 0), the version (status 0) or a diagnostic with a usage hint (status 2).
std::variant<PakSlicerOptions, int> parse_command_line(int argc, const char* const* argv);

// The whole run: logger, command line, start line, bake, completion or error line. Returns the
// process exit status.
int run_pak_slicer(int argc, const char* const* argv);

}  // namespace pak
