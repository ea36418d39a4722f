// `pak-slicer prune DIR`: runs the prune engine (check/prune.hpp) and prints what it removed and
// left alone, as lines, NUL-ended paths or JSON objects, with the command's exit status.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "check/prune.hpp"

namespace pak {

// `pak-slicer prune DIR [--dry-run] [-z | --json] [--keep N] [--keep-younger-than DURATION]`.
struct PruneOptions {
  std::filesystem::path dir;
  bool dry_run = false;
  bool null_separated = false;  // -z: paths as raw bytes, each ended by NUL
  bool json = false;            // --json: one JSON object per path, per entry left alone, totals
  // --keep, --keep-younger-than (its `now` is taken when the command runs).
  Retention retention;
};

// "{label}: 3 (2026-12-14T10:00:00Z, current), 2 (2026-12-14T09:00:00Z)": the generations
// given, newest first, as verify and prune show them.
std::string format_generations(std::string_view label, const std::vector<HistoryEntry>& list);
// The same as one JSON object: {"KEY":[{"generation":3,"published_at":"..."},...]}.
std::string format_generations_json(std::string_view key, const std::vector<HistoryEntry>& list);

// The totals as one JSON object:
// {"summary":{"paths":N,"bytes":B,"kept":K,"dry_run":false}}
std::string format_prune_summary_json(const PruneResult& r, bool dry_run);

// The subcommand: the paths on standard output, one per line, then "prune: N paths, B bytes
// removed" ("would be removed" with --dry-run); entries left alone on standard error. With
// --json, everything on standard output as JSON objects, one per line: {"removed":"PATH"} (or
// "would_remove"), {"left_alone":"PATH","detail":"not a name a bake makes"}, then the totals.
int run_prune_command(const PruneOptions& options);

}  // namespace pak
