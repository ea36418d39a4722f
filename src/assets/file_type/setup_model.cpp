// Setup models decoded: part ids, per-part placements, and the hooks and lists the flags gate.
#include "assets/file_type/setup_model.hpp"

#include <fmt/format.h>

#include <array>

#include "assets/list_reserve.hpp"
#include "common/try.hpp"

namespace pak {
namespace {

// Payload bytes per hook type 0..26; type 5 is read separately (its length depends on its data).
constexpr std::array<std::uint8_t, AnimationHook::kMaxType + 1> kHookPayload = {
    0,   // 0
    4,   // 1
    4,   // 2
    28,  // 3
    0,   // 4
    3,   // 5: one byte and a u16, plus a second u16 when the first has its top bit set
    4,   // 6
    16,  // 7
    12,  // 8
    16,  // 9
    12,  // 10
    16,  // 11
    8,   // 12
    40,  // 13
    4,   // 14
    4,   // 15
    4,   // 16
    0,   // 17
    4,   // 18
    8,   // 19
    12,  // 20
    16,  // 21
    12,  // 22
    8,   // 23
    12,  // 24
    4,   // 25
    40,  // 26
};

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads the u32 type and u32 word, then the type's payload, then pad bytes up to a multiple of 4
// counted from the hook's start; the pads are kept in payload too. Type 5 without its extra u16
// uses 8 + 3 = 11 bytes and takes 1 pad; with it, 13 and 3 pads; type 3 uses 36 and none.
RecordResult<AnimationHook> read_hook(ByteCursor& c) {
  const auto start = c.position();
  AnimationHook h;
  h.hook_type = PAK_TRY(c.read<std::uint32_t>());
  h.hook_word = PAK_TRY(c.read<std::uint32_t>());
  // Checked before kHookPayload is indexed, since the table holds only types 0..kMaxType.
  if (h.hook_type > AnimationHook::kMaxType) {
    return std::unexpected(RecordError::at(
        fmt::format("Unsupported AnimationHook type: 0x{:08X}", h.hook_type), c.position()));
  }
  if (h.hook_type == 5) {
    append(h.payload, PAK_TRY(c.take(1)));
    const auto first = PAK_TRY(c.take(2));
    append(h.payload, first);
    // first[1] is the u16's second byte; its top bit decides whether two more bytes follow.
    if (first[1] & 0x80) append(h.payload, PAK_TRY(c.take(2)));
  } else {
    append(h.payload, PAK_TRY(c.take(kHookPayload[h.hook_type])));
  }
  const auto used = c.position() - start;
  append(h.payload, PAK_TRY(c.take((4 - used % 4) % 4)));
  return h;
}

// Reads a u32 count and that many (u32 key, record) entries; a repeated key keeps the last.
template <class T>
RecordResult<std::unordered_map<std::uint32_t, T>> read_keyed_table(ByteCursor& c) {
  std::unordered_map<std::uint32_t, T> table;
  const auto count = PAK_TRY(c.read<std::uint32_t>());
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto key = PAK_TRY(c.read<std::uint32_t>());
    table.insert_or_assign(key, PAK_TRY(rec::read<T>(c)));
  }
  return table;
}

// Reads exactly `count` elements; the first failing element ends the read with its error, so no
// partial list is returned.
template <class T>
RecordResult<std::vector<T>> read_counted_list(ByteCursor& c, std::uint64_t count,
                                               std::uint64_t element_size) {
  std::vector<T> out;
  reserve_capped(out, count, c, element_size);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(PAK_TRY(rec::read<T>(c)));
  return out;
}

// A stored 0 becomes nullopt; any other value is the id.
RecordResult<std::optional<std::uint32_t>> read_optional_id(ByteCursor& c) {
  const auto v = PAK_TRY(c.read<std::uint32_t>());
  if (v == 0) return std::nullopt;
  return v;
}

RecordResult<SetupModel> unpack_fields(ByteCursor& c) {
  SetupModel m;
  m.id = PAK_TRY(c.read<std::uint32_t>());
  m.flags = PAK_TRY(c.read<std::uint32_t>());
  // part_count is read once and sizes the parts list, the optional indices and vectors, and the
  // frame list of every placement.
  const auto part_count = PAK_TRY(c.read<std::uint32_t>());
  m.parts = PAK_TRY(read_counted_list<std::uint32_t>(c, part_count, 4));
  // Each flag gates its own list; with the flag clear nothing is read for that list.
  if (m.flags & SetupModel::kHasPartIndices)
    m.part_indices = PAK_TRY(read_counted_list<std::uint32_t>(c, part_count, 4));
  if (m.flags & SetupModel::kHasPartVectors)
    m.part_vectors = PAK_TRY(read_counted_list<Vector3>(c, part_count, 12));
  m.location_table_1 = PAK_TRY(read_keyed_table<LocationType>(c));
  m.location_table_2 = PAK_TRY(read_keyed_table<LocationType>(c));

  // Read signed, unlike the other counts, so that a count of 0x80000000 or more is refused here;
  // the error names the position just after the count.
  const auto placement_count = PAK_TRY(c.read<std::int32_t>());
  if (placement_count < 0) {
    return std::unexpected(
        RecordError::at(fmt::format("SetupModel 0x{:08X} declared negative placement count {}",
                                    m.id, placement_count),
                        c.position()));
  }
  for (std::int32_t i = 0; i < placement_count; ++i) {
    const auto key = PAK_TRY(c.read<std::uint32_t>());
    // A repeated placement key keeps the last frame, as read_keyed_table does for its keys.
    m.placements.insert_or_assign(key, PlacementType{PAK_TRY(AnimationFrame::read(c, part_count))});
  }

  const auto cyl_count = PAK_TRY(c.read<std::uint32_t>());
  m.cyl_spheres = PAK_TRY(read_counted_list<CylSphere>(c, cyl_count, 20));
  const auto sphere_count = PAK_TRY(c.read<std::uint32_t>());
  m.spheres = PAK_TRY(read_counted_list<Sphere>(c, sphere_count, 16));
  m.scalar_1 = PAK_TRY(c.read<std::uint32_t>());
  m.scalar_2 = PAK_TRY(c.read<std::uint32_t>());
  m.scalar_3 = PAK_TRY(c.read<std::uint32_t>());
  m.scalar_4 = PAK_TRY(c.read<std::uint32_t>());
  // Two fixed spheres follow the four scalars, then the lights table in the same keyed layout as
  // the location tables.
  m.sphere_1 = PAK_TRY(rec::read<Sphere>(c));
  m.sphere_2 = PAK_TRY(rec::read<Sphere>(c));
  m.lights = PAK_TRY(read_keyed_table<LightInfo>(c));
  m.optional_id_1 = PAK_TRY(read_optional_id(c));
  m.optional_id_2 = PAK_TRY(read_optional_id(c));
  m.optional_id_3 = PAK_TRY(read_optional_id(c));
  m.optional_id_4 = PAK_TRY(read_optional_id(c));
  m.optional_id_5 = PAK_TRY(read_optional_id(c));
  return m;
}

}  // namespace

// Type 5 gives 3, its shortest payload; the extra u16 and the alignment pads are not counted.
std::optional<std::uint32_t> animation_hook_fixed_payload(std::uint32_t hook_type) {
  if (hook_type > AnimationHook::kMaxType) return std::nullopt;
  return kHookPayload[hook_type];
}

RecordResult<LocationType> LocationType::read(ByteCursor& c) {
  LocationType l;
  PAK_CHECK(rec::field(c, l.part_id, "part_id", "LocationType"));
  PAK_CHECK(rec::field(c, l.frame, "frame", "LocationType"));
  return l;
}

RecordResult<CylSphere> CylSphere::read(ByteCursor& c) {
  CylSphere s;
  PAK_CHECK(rec::field(c, s.origin, "origin", "CylSphere"));
  PAK_CHECK(rec::field(c, s.radius, "radius", "CylSphere"));
  PAK_CHECK(rec::field(c, s.height, "height", "CylSphere"));
  return s;
}

RecordResult<LightInfo> LightInfo::read(ByteCursor& c) {
  LightInfo l;
  PAK_CHECK(rec::field(c, l.viewer_space_location, "viewer_space_location", "LightInfo"));
  PAK_CHECK(rec::field(c, l.color, "color", "LightInfo"));
  PAK_CHECK(rec::field(c, l.intensity, "intensity", "LightInfo"));
  PAK_CHECK(rec::field(c, l.falloff, "falloff", "LightInfo"));
  PAK_CHECK(rec::field(c, l.cone_angle, "cone_angle", "LightInfo"));
  return l;
}

// On any failure the cursor goes back to the frame's start, so the caller sees no partial read;
// each frame list holds exactly part_count frames.
RecordResult<AnimationFrame> AnimationFrame::read(ByteCursor& c, std::uint32_t part_count) {
  const auto start = c.position();
  auto read_all = [&]() -> RecordResult<AnimationFrame> {
    AnimationFrame f;
    f.frames = PAK_TRY(read_counted_list<Frame>(c, part_count, 28));
    const auto hook_count = PAK_TRY(c.read<std::uint32_t>());
    // The hook count is passed to reserve_capped with 8, the fixed bytes every hook begins with.
    reserve_capped(f.hooks, hook_count, c, 8);
    for (std::uint32_t i = 0; i < hook_count; ++i) f.hooks.push_back(PAK_TRY(read_hook(c)));
    return f;
  };
  auto r = read_all();
  if (!r) c.set_position(start);
  return r;
}

// A failure anywhere returns the cursor to where the model began, whatever position the nested
// reads left it at.
RecordResult<SetupModel> SetupModel::unpack(ByteCursor& c) {
  const auto start = c.position();
  auto r = unpack_fields(c);
  if (!r) c.set_position(start);
  return r;
}

}  // namespace pak
