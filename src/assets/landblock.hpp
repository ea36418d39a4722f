// Landblock infos: what stands on one landblock (static objects, buildings with their portals,
// an optional restriction table). The boot pack reads the model ids of objects and buildings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/byte_cursor.hpp"
#include "common/math.hpp"
#include "dat/dat_error.hpp"

namespace pak::landblock {

// 28 bytes: origin, then orientation (w first); the same layout as the model frame.
struct Frame {
  Vector3 origin;
  Quaternion orientation;

  static RecordResult<Frame> read(ByteCursor& c);
  friend bool operator==(const Frame&, const Frame&) = default;
};

// 32 bytes: a static object's model id (portal namespace) and placement.
struct Stab {
  std::uint32_t id = 0;
  Frame frame;

  static RecordResult<Stab> read(ByteCursor& c);
  friend bool operator==(const Stab&, const Stab&) = default;
};

// 8 bytes, 2 per stab, then 2 bytes of padding when the stab count is odd.
struct PortalInternal {
  std::uint16_t flags = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
  std::vector<std::uint16_t> stab_list;

  static RecordResult<PortalInternal> read(ByteCursor& c);
  friend bool operator==(const PortalInternal&, const PortalInternal&) = default;
};

// 40 bytes plus the portals.
struct BuildInfo {
  std::uint32_t model_id = 0;
  Frame frame;
  std::uint32_t num_leaves = 0;
  std::vector<PortalInternal> portals;

  static RecordResult<BuildInfo> read(ByteCursor& c);
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// A u16 count, a u16 bucket size (ignored), then (key, value) pairs; a repeated key keeps the
// value read last.
struct RestrictionTable {
  std::unordered_map<std::uint32_t, std::uint32_t> tables;

  static RecordResult<RestrictionTable> read(ByteCursor& c);
  friend bool operator==(const RestrictionTable&, const RestrictionTable&) = default;
};

struct LandblockInfo {
  static constexpr std::uint16_t kHasRestrictionTable = 0x1;

  std::uint32_t id = 0;
  std::uint32_t num_cells = 0;
  std::vector<Stab> objects;
  std::uint16_t pack_mask = 0;
  std::vector<BuildInfo> buildings;
  std::optional<RestrictionTable> restriction_tables;

  static RecordResult<LandblockInfo> read(ByteCursor& c);
  // Decodes one landblock info from the start of `bytes`; trailing bytes are ignored.
  static DatResult<LandblockInfo> unpack(std::span<const std::uint8_t> bytes);
  friend bool operator==(const LandblockInfo&, const LandblockInfo&) = default;
};

// The id of landblock `landblock`'s info file in the cell namespace.
constexpr std::uint32_t landblock_info_id(std::uint32_t landblock) {
  return ((landblock & 0xFFFF) << 16) | 0xFFFE;
}

}  // namespace pak::landblock

namespace pak {
using landblock::LandblockInfo;
}
