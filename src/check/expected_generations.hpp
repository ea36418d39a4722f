// The generations an output folder holds, as its history and their indexes say, added to what
// the folder should hold (expected_folder.hpp): verify checks every generation held, prune keeps
// what the retained ones reach. Generations exist in schema-2 folders with a generations.json.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "check/expected_folder.hpp"
#include "common/fs.hpp"
#include "store/generations.hpp"

namespace pak {

// Which generations prune keeps: the current one always, the `keep` newest (at least 1), and
// with `younger_than` every one published less than that many seconds before `now`.
struct Retention {
  std::uint64_t keep = 2;
  std::optional<std::uint64_t> younger_than;
  std::uint64_t now = 0;  // seconds since 1970
};
// True when the generation at `position` of the held ones (0 the current, newest first) is kept.
bool retained(const Retention& policy, const HistoryEntry& g, std::size_t position);

// Seconds since 1970 of a time in the form a bake writes ("2026-12-14T10:00:00Z").
std::optional<std::uint64_t> seconds_of_iso_8601(std::string_view text);

// Something wrong with the folder's generations, found while loading them.
struct GenerationProblem {
  enum class Kind {
    BadHistory,  // generations.json, or a generation's index, cannot be read or parsed
    Missing,     // the current generation's index is gone, or is not that of manifest.json
    Incomplete,  // a file of a generation is missing or not what its index records
  } kind;
  bool current = false;  // about the current generation (an error) or an older one
  std::string path;
  std::string detail;
};

struct LoadedGeneration {
  HistoryEntry entry;
  GenerationIndex index;
};

struct ExpectedGenerations {
  bool has_history = false;  // generations.json is there (read or not)
  // The generations held (listed, with an index that reads) and selected, newest first.
  std::vector<LoadedGeneration> loaded;
  // The names in generations/ of their indexes, which the walk finds reached.
  std::unordered_set<std::string> index_names;
};

// Reads generations.json and the index of every generation it lists. A listed generation whose
// index is gone has been forgotten (by prune), unless it is the current one. Each one held and
// selected by `select(entry, position)` is added to `x`: its root-file copies and, for older
// generations, every shard their catalog copies reach, each slot marked with who reaches it.
// Problems are collected in `problems`.
ExpectedGenerations load_generations(
    const DirFd& root, ExpectedFolder& x,
    const std::function<bool(const HistoryEntry&, std::size_t)>& select,
    std::vector<GenerationProblem>& problems);

}  // namespace pak
