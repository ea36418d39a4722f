// Loading the input of a run, an archive or the retail DAT files, into the in-memory bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/qfa_reader.hpp"
#include "bake/bake_options.hpp"
#include "bake/bundle.hpp"
#include "dat/dat_database.hpp"
#include "errors/tool_error.hpp"
#include "manifest/manifest_v1.hpp"

namespace pak {

// The bundle with the iteration numbers of its sources (the DAT headers' master_map_id; 0 for a
// DAT not given and for archive input).
struct InputBundle {
  BundleMap bundle;
  ManifestSource source;
};

// The most the bundle's storage may map when nothing lowers it: whatever the system grants.
inline constexpr std::uint64_t kNoMemoryLimit = UINT64_MAX;

// The inputs of a run, opened and not yet loaded: the archive with its header and namespaces
// read, or each DAT file given with its header and directory read.
struct OpenedInput {
  std::optional<QfaReader> archive;
  std::optional<DatDatabase> portal;
  std::optional<DatDatabase> cell;
  std::optional<DatDatabase> local;
};

// Opens `--input`, or the DAT files (`--eor-portal` required), in that order, failing as the
// load would with the first one that cannot be opened: a bake calls it before it creates or
// touches its output folder, so that a mistyped input path leaves nothing behind.
ToolResult<OpenedInput> open_input(const PakSlicerOptions& options);

// Whether the load also hashes each file (on a second thread, see ItemHasher): a bake needs every
// digest, other readers of the input do not.
enum class HashFiles { No, WhileLoading };
// Whether the bundle holds the files' bytes, or leaves the files of DAT input where they are and
// reads each again when its bytes are needed (see BundleMap::Builder::leave_in_inputs; archive
// input and a load that does not hash always hold them).
enum class HoldFiles { InMemory, LeftInInputs };

// Loads the opened inputs into the bundle, as read_input_bundle does (each DAT is closed once
// it has been loaded).
ToolResult<InputBundle> load_input(OpenedInput& opened, const PakSlicerOptions& options,
                                   std::uint64_t memory_limit = kNoMemoryLimit,
                                   HashFiles hash = HashFiles::No,
                                   HoldFiles hold = HoldFiles::InMemory);

// Loads `--input`, or the DAT files (`--eor-portal` required; `--eor-cell`, `--eor-local`
// optional), one after the other, each file read and decoded straight into the bundle's
// storage. The first failure ends the load. Running out of memory is such a failure:
// Validation("load {input}: out of memory: the bundle needed ..."). `memory_limit` caps the
// storage below what the system grants (for harnesses that must not use it all).
ToolResult<InputBundle> read_input_bundle(const PakSlicerOptions& options,
                                          std::uint64_t memory_limit = kNoMemoryLimit);

// The DAT half of read_input_bundle.
ToolResult<InputBundle> read_from_canonical_dats(const PakSlicerOptions& options,
                                                 std::uint64_t memory_limit = kNoMemoryLimit);

// Copies every file of an open DAT database into the bundle under `label`, in ascending id order.
// Running out of memory fails with Validation("load {source}: out of memory: the bundle needed
// ..."), naming `source` (the DAT file's path; the label when not given).
ToolResult<void> ingest_dat_into(const ResourceNamespace& label, DatDatabase& database,
                                 BundleMap::Builder& bundle,
                                 const std::filesystem::path& source = {});

}  // namespace pak
