// Small valid files of every format the tool reads, built with the format writers: the starting
// points of the fuzz corpora and of the damage tests, so both stay in step with the writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dat/dat_error.hpp"
#include "dat/namespace.hpp"

namespace pak {

// One sample file and a short name for it (used as a file name in corpora).
struct Sample {
  std::string name;
  Bytes bytes;
};

std::vector<Sample> sample_setup_models();
std::vector<Sample> sample_surfaces();
std::vector<Sample> sample_surface_textures();
std::vector<Sample> sample_textures();
std::vector<Sample> sample_gfx_objs();
std::vector<Sample> sample_landblock_infos();
// Streams in the retail compressed form (each the output of compress_lrs).
std::vector<Sample> sample_lrs_streams();

// A small portal world: a setup model at `kSamplePortalRoot` whose parts are gfx objs drawing on
// surfaces, surface textures and textures; one part is itself a setup model. Ids follow the
// kind-in-the-top-byte scheme the dependency walk relies on.
inline constexpr std::uint32_t kSamplePortalRoot = 0x02000001;
std::vector<std::pair<std::uint32_t, Bytes>> sample_portal_files();

// Archives: a stream-written one and a few built field by field (several namespaces, compressed
// and stored entries, a record skipped by whole loading).
std::vector<Sample> sample_archives();

// Writes a DAT holding a mix of small, multi-block and compressed files at `path`.
[[nodiscard]] DatResult<void> write_sample_dat(const std::filesystem::path& path,
                                               std::uint32_t block_size);

}  // namespace pak
