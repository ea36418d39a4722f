// The exit statuses with what each means, and the "Exit status:" section of --help.
#include "cli/exit_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pak {

namespace {

// Every status is listed in ascending order of its number. exit_statuses and the --help section
// both read this one table. The `when` texts keep their backquotes for the documentation built
// from them.
constexpr std::array<ExitStatusText, 4> kExitStatuses = {{
    {kExitSuccess,
     "success (also `--help` and `--version`); for `verify`: no error found (with `--strict`: no "
     "warning either)"},
    {kExitFailure,
     "the bake or `prune` failed, with one line `Error: ...` on standard error (also when it ran "
     "out of memory or could not write its standard output); for `verify`: errors found (with "
     "`--strict`: errors or warnings)"},
    {kExitUsage,
     "command-line error: the parser's diagnostic and a usage hint on standard error, nothing "
     "else done"},
    {kExitNotChecked,
     "`verify` could not check the folder: it cannot be opened, its lock is held by a bake or "
     "prune, it holds no `manifest.json` (not a bake's output), or the check ran out of memory or "
     "could not write its standard output; one line `Error: ...` on standard error"},
}};

}  // namespace

std::span<const ExitStatusText> exit_statuses() {
  return kExitStatuses;
}

std::string exit_status_help() {
  std::string out = "Exit status:\n";
  for (const auto& s : kExitStatuses) {
    std::string when(s.when);
    // Backquotes are dropped for the terminal, so "`verify` could not" prints as "verify could
    // not".
    std::erase(when, '`');
    // Each line reads like "  3  verify could not check ...", with the number cast from the enum.
    out += fmt::format("  {}  {}\n", static_cast<int>(s.status), when);
  }
  return out;
}

}  // namespace pak
