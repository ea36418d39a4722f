// What one bake is asked to do: its inputs, its output folder and how it writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "assets/boot_ids.hpp"

namespace pak {

// The validated options of one run.
struct PakSlicerOptions {
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> eor_portal;
  std::optional<std::filesystem::path> eor_cell;
  std::optional<std::filesystem::path> eor_local;
  std::uint32_t boot_landblock = kDefaultSpawnLandblock;
  std::uint32_t manifest_version = 2;
  std::filesystem::path output;
  // Compare the bytes of an existing shard before keeping it, not only its type and size.
  bool check_contents = false;
  // Where to write the upload list of a successful run (--changes FILE).
  std::optional<std::filesystem::path> changes;
  // The upload list ends each path with a NUL byte instead of a newline (-z).
  bool null_separated = false;
  // Skip flushing the publication to the disk (--no-sync): for scratch bakes.
  bool no_sync = false;
  // The fixed clock of a reproducible bake (SOURCE_DATE_EPOCH); the current time when absent.
  std::optional<std::uint64_t> source_date_epoch;
};

}  // namespace pak
