// The command line of pak-slicer: options, their value parsers, and the run driver.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include "bake/bake_options.hpp"
#include "cli/dispatch.hpp"
#include "cli/prune.hpp"
#include "cli/verify.hpp"
#include "common/result.hpp"

namespace pak {

// A bake as the command line asks for it: the bake's options, and how the run reports itself.
struct BakeCommand {
  PakSlicerOptions options;
  // --json: no start or completion line; the completion line's fields as one JSON object.
  bool json = false;
  // --quiet: no progress line, no start or completion line (errors still on standard error).
  bool quiet = false;
};

// What one invocation asks for: a bake (no subcommand) or one of the subcommands.
using Command = std::variant<BakeCommand, VerifyOptions, PruneOptions>;

// Hexadecimal u32 with an optional "0x"/"0X" prefix and one optional "+"; on failure the message
// "invalid hex u32 {quoted text}: {reason}".
Result<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// Decimal u32: one optional "+", then digits only (leading zeros allowed), at most 4294967295.
// On failure the reason ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
Result<std::uint32_t, std::string> parse_decimal_u32(std::string_view text);

// A duration: digits and one unit, s, m, h or d ("90s", "30m", "2h", "7d"), in seconds. On
// failure the reason.
Result<std::uint64_t, std::string> parse_duration_seconds(std::string_view text);

// Parses the arguments. Returns the command, or the exit status after the parser has printed
// help (status 0), the version (status 0) or a diagnostic with a usage hint (status 2). Beyond the
// parser's own checks, an empty output or folder path, bake options given to a subcommand, and
// a bake without --output are command-line errors; unexpected arguments are listed in the order
// given, and an unknown option is reported before a missing --output.
std::variant<Command, int> parse_command_line(int argc, const char* const* argv);

// The completion line's fields as one JSON object:
// {"summary":{"manifest_version":2,"unique_shards":N,"boot_covers":N,"manifest":"DIR/manifest.json"}}
std::string format_bake_summary_json(const BakeSummary& s, const std::filesystem::path& manifest);

// The whole run: logger, command line, then the bake (start line, bake, completion or error line)
// or the subcommand, each guarded by run_command_guarded (a verify that cannot finish exits 3).
// Returns the process exit status (cli/exit_status.hpp).
int run_pak_slicer(int argc, const char* const* argv);

}  // namespace pak
