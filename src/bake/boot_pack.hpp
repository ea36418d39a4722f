// The boot pack: the files a client needs around its spawn landblock, in one archive.
#pragma once

#include <cstdint>
#include <vector>

#include "assets/walk.hpp"
#include "bake/bundle.hpp"
#include "errors/tool_error.hpp"
#include "manifest/manifest_v1.hpp"
#include "store/output_folder.hpp"

namespace pak {

// The landblocks of the 3 x 3 square centred on `landblock` (bits above 0xFFFF ignored), clipped
// at the map's edges, in x-major order.
std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock);

// The fixed portal files (kFixedPortalFiles), the two cell files of each neighbouring landblock,
// and everything the objects and buildings of each decodable landblock info depend on. Cannot fail.
DatResult<KeepSet> compute_boot_keep_set(const BundleMap& bundle, std::uint32_t boot_landblock);

// Writes the selected files that the bundle holds, in bundle order, as an archive staged for
// boot.qfa among `root_files` (written under a temporary name now, published later), reads it
// back and returns its record.
ToolResult<BootPack> write_boot_pack(const BundleMap& bundle, std::uint32_t boot_landblock,
                                     RootFiles& root_files);

}  // namespace pak
