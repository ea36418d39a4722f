// `pak-slicer verify`: the findings and the summary as text or JSON, and the exit status.
#include "cli/verify.hpp"

#include "cli/prune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "check/output_tree.hpp"
#include "cli/exit_status.hpp"
#include "common/json_string.hpp"
#include "common/text.hpp"

namespace pak {

namespace {

// The counts per code in the order of the codes' text: the order of every summary.
std::vector<std::pair<FindingCode, std::uint64_t>> counts_by_text(const VerifySummary& s) {
  // The per-code counts are copied into a vector so they can be sorted by the code's text, which
  // fixes the order of both the text and the JSON summaries.
  std::vector<std::pair<FindingCode, std::uint64_t>> out(s.codes.begin(), s.codes.end());
  std::ranges::sort(out, {}, [](const auto& c) { return code_text(c.first); });
  return out;
}

// "code n, code n" for the codes of one severity.
std::string code_counts(const VerifySummary& s, Severity severity) {
  std::string out;
  for (const auto& [code, n] : counts_by_text(s)) {
    // Codes of the other severity are skipped. The separator comes only once a code is written, so
    // the result reads "A 2, B 1".
    if (severity_of(code) != severity) continue;
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", code_text(code), n);
  }
  return out;
}

}  // namespace

std::string format_finding(const Finding& f) {
  std::string line = std::string(f.code_text()) + " " + listed_path(f.path);
  // With an empty detail the line ends at the path, with no trailing space.
  if (!f.detail.empty()) line += " " + f.detail;
  return line;
}

std::string format_finding_json(const Finding& f) {
  std::string out = "{\"severity\":";
  append_json_string(out, f.severity() == Severity::Error ? "error" : "warning");
  out += ",\"code\":";
  append_json_string(out, f.code_text());
  out += ",\"path\":";
  // Path and detail go through lossy_utf8, so bytes that are not UTF-8 still make a valid JSON
  // string.
  append_json_string(out, lossy_utf8(f.path));
  out += ",\"detail\":";
  append_json_string(out, lossy_utf8(f.detail));
  out += "}";
  return out;
}

std::string format_summary(const VerifySummary& s) {
  std::string line =
      fmt::format("verify: {} files, {} bytes checked: {} errors", s.files, s.bytes, s.errors);
  // The breakdown in parentheses appears only for a nonzero count. For example: "...: 0 errors, 2
  // warnings (CODE 2)".
  if (s.errors) line += " (" + code_counts(s, Severity::Error) + ")";
  line += fmt::format(", {} warnings", s.warnings);
  if (s.warnings) line += " (" + code_counts(s, Severity::Warning) + ")";
  return line;
}

std::string format_summary_json(const VerifySummary& s) {
  std::string out = fmt::format(
      "{{\"summary\":{{\"files\":{},\"bytes\":{},\"errors\":{},\"warnings\":{},\"codes\":{{",
      s.files, s.bytes, s.errors, s.warnings);
  bool first = true;
  // Codes of both severities share the one "codes" object, in the order of their text.
  for (const auto& [code, n] : counts_by_text(s)) {
    if (!first) out += ",";
    first = false;
    append_json_string(out, code_text(code));
    out += fmt::format(":{}", n);
  }
  out += "}}}";
  return out;
}

int run_verify_command(const VerifyOptions& options) {
  // Each finding is printed on its own line as it comes, before the generations and the summary.
  auto summary = verify_output(options.dir, [&](const Finding& f) {
    fmt::print("{}\n", options.json ? format_finding_json(f) : format_finding(f));
  });
  if (!summary) {
    // Findings already buffered are flushed first, so they come before the error line when both
    // streams go to one place.
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", summary.error().render());
    // Status 3 rather than 1: the check did not run, so nothing is known about the folder.
    return kExitNotChecked;
  }
  if (!summary->generations.empty())
    fmt::print("{}\n", options.json
                           ? format_generations_json("generations", summary->generations)
                           : format_generations("verify: generations held", summary->generations));
  fmt::print("{}\n", options.json ? format_summary_json(*summary) : format_summary(*summary));
  // With 0 errors and 2 warnings, --strict returns 1; without --strict the same result returns 0.
  const bool failed = summary->errors != 0 || (options.strict && summary->warnings != 0);
  return failed ? kExitFailure : kExitSuccess;
}

}  // namespace pak
