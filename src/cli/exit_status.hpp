// The exit statuses of pak-slicer, declared once: the commands return these, `--help` lists them
// under "Exit status:", the man page's EXIT STATUS is written from that list, and a test holds the
// table in docs/command-line.md equal to it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pak {

enum ExitStatus : int {
  kExitSuccess = 0,
  // A bake or prune failed; verify found errors (with --strict: errors or warnings).
  kExitFailure = 1,
  // The command line was wrong: nothing was done.
  kExitUsage = 2,
  // verify could not check the folder (cannot open it, locked, not a bake, out of memory,
  // standard output refused its report): nothing can be said about the folder.
  kExitNotChecked = 3,
};

// One status with what it means, as the documentation writes it (`code` in backquotes).
struct ExitStatusText {
  ExitStatus status;
  std::string_view when;
};
std::span<const ExitStatusText> exit_statuses();

// The "Exit status:" section of --help: one line per status, backquotes dropped.
std::string exit_status_help();

}  // namespace pak
