// Setup models: the assets that assemble a multi-part object from part ids and per-part
// placement data. The dependency walk uses only `parts`; every other field is kept as read.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "assets/graphics.hpp"
#include "common/byte_cursor.hpp"
#include "common/math.hpp"

namespace pak {

// 32 bytes: a part id and its frame.
struct LocationType {
  std::uint32_t part_id = 0;
  Frame frame;

  static RecordResult<LocationType> read(ByteCursor& c);
  friend bool operator==(const LocationType&, const LocationType&) = default;
};

// 20 bytes: a vertical cylinder.
struct CylSphere {
  Vector3 origin;
  float radius = 0;
  float height = 0;

  static RecordResult<CylSphere> read(ByteCursor& c);
  friend bool operator==(const CylSphere&, const CylSphere&) = default;
};

// 44 bytes: a light's frame and four raw parameters.
struct LightInfo {
  Frame viewer_space_location;
  std::uint32_t color = 0;
  std::uint32_t intensity = 0;
  std::uint32_t falloff = 0;
  std::uint32_t cone_angle = 0;

  static RecordResult<LightInfo> read(ByteCursor& c);
  friend bool operator==(const LightInfo&, const LightInfo&) = default;
};

// One hook of an animation frame. `payload` holds the type's payload bytes followed by the
// padding bytes that bring the hook to a multiple of 4, exactly as they stood in the file.
struct AnimationHook {
  static constexpr std::uint32_t kMaxType = 26;

  std::uint32_t hook_type = 0;
  std::uint32_t hook_word = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const AnimationHook&, const AnimationHook&) = default;
};

// One frame per part of the owning model, then the hooks.
struct AnimationFrame {
  std::vector<Frame> frames;
  std::vector<AnimationHook> hooks;

  // Reads `part_count` frames, the hook count and the hooks. An unknown hook type fails with
  // "Unsupported AnimationHook type: 0x{:08X}" at the position right after the hook header.
  static RecordResult<AnimationFrame> read(ByteCursor& c, std::uint32_t part_count);
  friend bool operator==(const AnimationFrame&, const AnimationFrame&) = default;
};

// The value of the placements table; adds nothing to the file layout.
struct PlacementType {
  AnimationFrame animation_frame;
  friend bool operator==(const PlacementType&, const PlacementType&) = default;
};

struct SetupModel {
  static constexpr std::uint32_t kHasPartIndices = 0x1;
  static constexpr std::uint32_t kHasPartVectors = 0x2;

  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> parts;
  std::vector<std::uint32_t> part_indices;  // one per part when flags bit 0 is set, else empty
  std::vector<Vector3> part_vectors;        // one per part when flags bit 1 is set, else empty
  // Keyed tables: a key repeated in the file keeps the record read last.
  std::unordered_map<std::uint32_t, LocationType> location_table_1;
  std::unordered_map<std::uint32_t, LocationType> location_table_2;
  std::unordered_map<std::uint32_t, PlacementType> placements;
  std::vector<CylSphere> cyl_spheres;
  std::vector<Sphere> spheres;
  std::uint32_t scalar_1 = 0;
  std::uint32_t scalar_2 = 0;
  std::uint32_t scalar_3 = 0;
  std::uint32_t scalar_4 = 0;
  Sphere sphere_1;
  Sphere sphere_2;
  std::unordered_map<std::uint32_t, LightInfo> lights;
  // Stored as 0 when absent.
  std::optional<std::uint32_t> optional_id_1;
  std::optional<std::uint32_t> optional_id_2;
  std::optional<std::uint32_t> optional_id_3;
  std::optional<std::uint32_t> optional_id_4;
  std::optional<std::uint32_t> optional_id_5;

  // Decodes one setup model from the cursor's position. On failure the cursor is back where it
  // started. A negative placement count fails with
  // "SetupModel 0x{:08X} declared negative placement count {}" right after the count.
  static RecordResult<SetupModel> unpack(ByteCursor& c);
  friend bool operator==(const SetupModel&, const SetupModel&) = default;
};

// The payload length of a hook type without its padding (type 5 is variable: 3 here, 5 when its
// u16 has the top bit set), or nullopt for a type the format does not know.
std::optional<std::uint32_t> animation_hook_fixed_payload(std::uint32_t hook_type);

}  // namespace pak
