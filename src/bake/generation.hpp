// A schema-2 bake's generation (see store/generations.hpp): what the folder's history held when the
// run started (with the earlier layout's publication adopted as a generation of its own), and the
// new publication's root-file copies, index and history, staged with the root files.
#pragma once

#include <optional>
#include <string>

#include "errors/tool_error.hpp"
#include "store/change_list.hpp"
#include "store/generations.hpp"
#include "store/output_folder.hpp"
#include "store/published_set.hpp"

namespace pak {

struct GenerationStart {
  // The generations the folder held at the start that the next history keeps listing (their
  // index files exist), newest first; an adopted publication first of all.
  std::vector<HistoryEntry> held;
  std::uint64_t largest = 0;  // the largest generation number met, 0 for none
  // What the run's report says besides: a history that cannot be read, a publication that is
  // not adopted, and why.
  std::vector<std::string> warnings;
};

// Reads the folder's history. A published schema-2 manifest.json the history does not list as
// its current generation (a folder baked by an earlier version, which kept no history) is adopted
// first: its root files are read back, checked against one another and stored by their contents,
// and its index is written, so that the readers of that publication keep reading it after this
// run. Root files that do not read back consistently are not adopted: one warning says why.
// Every file stored goes to the upload list (`published` tells which a copy holds already).
ToolResult<GenerationStart> start_generation(OutputFolder& out, bool check_contents,
                                             const PublishedSet& published, ChangeList& changes);

// Stores the staged boot.qfa, catalogs and manifest.json (`manifest_json`, holding
// `namespaces` and `generated_at`) by their contents, writes the generation's index and stages
// the history as a root file. A manifest identical to one of a generation the folder holds is
// that generation again (same number, same index). Lists the copies and then the index.
ToolResult<void> stage_generation(OutputFolder& out, RootFiles& root_files,
                                  const GenerationStart& start,
                                  const std::vector<std::string>& namespaces,
                                  const std::string& generated_at, bool check_contents,
                                  const PublishedSet& published, ChangeList& changes);

}  // namespace pak
