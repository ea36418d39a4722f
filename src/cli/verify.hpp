// `pak-slicer verify DIR`: checks a baked output folder against its own manifest.json, reading
// every byte once, and reports each problem as one finding with a stable code. Changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "errors/tool_error.hpp"

namespace pak {

// `pak-slicer verify DIR [--json] [--strict]`.
struct VerifyOptions {
  std::filesystem::path dir;
  bool json = false;
  bool strict = false;  // warnings count as errors for the exit status
};

// One problem. Codes are kebab-case and stable; errors make the folder unfit to serve, warnings
// (unreferenced, leftover, unreadable) do not.
struct Finding {
  enum class Severity { Error, Warning };
  Severity severity = Severity::Error;
  std::string code;
  std::string path;  // relative to the folder, '/'-separated; folders end in '/'
  std::string detail;
};

// Every finding code with its severity: the one place that says which codes are warnings. The
// findings verify reports, its summaries and the table in docs/command-line.md (a test compares
// them) all follow it.
struct FindingCode {
  std::string_view code;
  Finding::Severity severity;
};
std::span<const FindingCode> finding_codes();
// The severity of a code of finding_codes(); an unknown code is an error.
Finding::Severity severity_of(std::string_view code);

struct VerifySummary {
  std::uint64_t files = 0;  // files and links checked
  std::uint64_t bytes = 0;  // bytes read and hashed
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::map<std::string, std::uint64_t> codes;  // findings per code
};

// Checks the folder. Each finding goes to `report` as soon as its folder has been checked (each
// folder's findings in path order). Fails, without findings, when the folder cannot be opened, is
// locked by a bake or prune, or holds no manifest.json.
ToolResult<VerifySummary> verify_output(const std::filesystem::path& dir,
                                        const std::function<void(const Finding&)>& report);

// The line of a finding: "CODE PATH" and, when there is one, " DETAIL". A path holding spaces,
// quotes or characters that are not printable is shown in quoted form.
std::string format_finding(const Finding& f);
// The same finding as one JSON object.
std::string format_finding_json(const Finding& f);
// "verify: N files, B bytes checked: E errors (code n, ...), W warnings (code n, ...)".
std::string format_summary(const VerifySummary& s);
std::string format_summary_json(const VerifySummary& s);

// The subcommand: findings and summary on standard output, a progress line on a terminal.
// Returns 0 when no error was found (with --strict: no error and no warning), 1 otherwise, and 3
// when the check could not run (one "Error: ..." line on standard error).
int run_verify_command(const VerifyOptions& options);

}  // namespace pak
