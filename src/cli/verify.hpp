// `pak-slicer verify DIR`: runs the verify engine (check/verify.hpp) and prints its findings and
// summary, as text lines or JSON objects, with the command's exit status.
#pragma once

#include <filesystem>
#include <string>

#include "check/verify.hpp"

namespace pak {

// `pak-slicer verify DIR [--json] [--strict]`.
struct VerifyOptions {
  std::filesystem::path dir;
  bool json = false;
  bool strict = false;  // warnings count as errors for the exit status
};

// The line of a finding: "CODE PATH" and, when there is one, " DETAIL". A path holding spaces,
// quotes or characters that are not printable is shown in quoted form.
std::string format_finding(const Finding& f);
// The same finding as one JSON object.
std::string format_finding_json(const Finding& f);
// "verify: N files, B bytes checked: E errors (code n, ...), W warnings (code n, ...)", the codes
// of each severity in the order of their text.
std::string format_summary(const VerifySummary& s);
std::string format_summary_json(const VerifySummary& s);

// The subcommand: findings and summary on standard output, a progress line on a terminal.
// Returns 0 when no error was found (with --strict: no error and no warning), 1 otherwise, and 3
// when the check could not run (one "Error: ..." line on standard error).
int run_verify_command(const VerifyOptions& options);

}  // namespace pak
