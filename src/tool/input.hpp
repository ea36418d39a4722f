// Loading the input of a run, an archive or the retail DAT files, into the in-memory bundle.
#pragma once

#include <string_view>

#include "dat/dat_database.hpp"
#include "manifest/manifest_v1.hpp"
#include "tool/bundle.hpp"
#include "tool/cli.hpp"
#include "tool/tool_error.hpp"

namespace pak {

// The bundle with the iteration numbers of its sources (the DAT headers' master_map_id; 0 for a
// DAT not given and for archive input).
struct InputBundle {
  BundleMap bundle;
  ManifestSource source;
};

// Loads `--input`, or the DAT files (`--eor-portal` required; `--eor-cell`, `--eor-local`
// optional), one after the other. The first failure ends the load.
ToolResult<InputBundle> read_input_bundle(const PakSlicerOptions& options);

// The DAT half of read_input_bundle.
ToolResult<InputBundle> read_from_canonical_dats(const PakSlicerOptions& options);

// Copies every file of an open DAT database into the bundle under `label`, in ascending id order.
ToolResult<void> ingest_dat_into(const ResourceNamespace& label, DatDatabase& database,
                                 BundleMap::Builder& bundle);

}  // namespace pak
