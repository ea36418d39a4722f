// The verify engine: checks a baked output folder against its own manifest.json, reading every
// byte once, and hands each problem found to its caller as one finding. Changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check/finding_code.hpp"
#include "errors/tool_error.hpp"
#include "store/generations.hpp"

namespace pak {

// One problem with the folder.
struct Finding {
  using Severity = pak::Severity;
  FindingCode code;
  std::string path;  // relative to the folder, '/'-separated; folders end in '/'
  std::string detail;
  Severity severity() const { return severity_of(code); }
  std::string_view code_text() const { return pak::code_text(code); }
};

struct VerifySummary {
  std::uint64_t files = 0;  // files and links checked
  std::uint64_t bytes = 0;  // bytes read and hashed
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::map<FindingCode, std::uint64_t> codes;  // findings per code
  // The generations the folder holds (listed in generations.json, their index there), newest
  // first; none in a folder without generations.json.
  std::vector<HistoryEntry> generations;
};

// Checks the folder. Each finding goes to `report` as soon as its folder has been checked (each
// folder's findings in path order). Fails, without findings, when the folder cannot be opened, is
// locked by a bake or prune, or holds no manifest.json.
ToolResult<VerifySummary> verify_output(const std::filesystem::path& dir,
                                        const std::function<void(const Finding&)>& report);

}  // namespace pak
