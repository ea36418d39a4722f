// Valid inputs shaped to stress loading and label lookups: many namespace labels, and many
// entries sharing one stored frame or chain, so that a small file makes a large bundle. Used by
// the tests, the fuzz seed corpora and the benchmarks, at whatever scale each needs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "dat/dat_error.hpp"
#include "dat/namespace.hpp"

namespace pak {

// An archive with a world around the spawn landblock 0xA9B4: each of its 3 x 3 landblocks has a
// landblock info placing `models_per_landblock` setup models of their own (one gfx obj part
// each), so computing the boot pack fetches about 2 x 9 x that many portal files. Beside it,
// `extra_labels` more namespaces "data/{:07}" (sorting before "eor/"), each holding one small file.
Bytes label_heavy_archive(std::uint32_t extra_labels, std::uint32_t models_per_landblock = 100);

// An archive whose `entries` index records (eor/portal, ids 1, 2, ...) all point at one zstd
// frame of `entry_size` zero bytes: a few bytes of file for entries x entry_size of bundle.
Bytes shared_frame_archive(std::uint32_t entries, std::uint32_t entry_size);

// A DAT file whose `entries` directory entries (ids 1, 2, ...) all share one chain: the retail
// compressed form of `entry_size` zero bytes when `compressed`, else the bytes themselves.
[[nodiscard]] DatResult<void> write_shared_chain_dat(const std::filesystem::path& path,
                                                     std::uint32_t entries,
                                                     std::uint32_t entry_size, bool compressed);

}  // namespace pak
