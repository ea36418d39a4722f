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
  // Compare the bytes of an existing shard before keeping it, not only its type and size.
  bool check_contents = false;
  // Where to write the upload list of a successful run (--changes FILE).
  std::optional<std::filesystem::path> changes;
  // The upload list ends each path with a NUL byte instead of a newline (-z).
  bool null_separated = false;
  // Skip flushing the publication to the disk (--no-sync): for scratch bakes.
  bool no_sync = false;
  // The fixed clock of a reproducible bake (SOURCE_DATE_EPOCH); the current time when absent.
  std::optional<std::uint64_t> source_date_epoch;
};

// `pak-slicer verify DIR [--json]`.
struct VerifyOptions {
  std::filesystem::path dir;
  bool json = false;
};

// `pak-slicer prune DIR [--dry-run]`.
struct PruneOptions {
  std::filesystem::path dir;
  bool dry_run = false;
};

// What one invocation asks for: a bake (no subcommand) or one of the subcommands.
using Command = std::variant<PakSlicerOptions, VerifyOptions, PruneOptions>;

// Hexadecimal u32 with an optional "0x"/"0X" prefix and one optional "+"; on failure the message
// "invalid hex u32 {quoted text}: {reason}".
Result<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// Decimal u32: one optional "+", then digits only (leading zeros allowed), at most 4294967295.
// On failure the reason ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
Result<std::uint32_t, std::string> parse_decimal_u32(std::string_view text);

// Parses the arguments. Returns the command, or the exit status after the parser has printed
// help (status 0), the version (status 0) or a diagnostic with a usage hint (status 2). Beyond the
// parser's own checks, an empty output or folder path, bake options given to a subcommand, and
// a bake without --output are command-line errors; unexpected arguments are listed in the order
// given, and an unknown option is reported before a missing --output.
std::variant<Command, int> parse_command_line(int argc, const char* const* argv);

// The whole run: logger, command line, then the bake (start line, bake, completion or error line)
// or the subcommand. Returns the process exit status.
int run_pak_slicer(int argc, const char* const* argv);

}  // namespace pak
