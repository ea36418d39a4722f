// The asset records written in the exact byte form each decoder reads.
#include "encode/asset_encoders.hpp"

#include <algorithm>

namespace pak {

// Each sub-writer appends its fields in order with no count or padding of its own.
void write_vector3(ByteWriter& w, const Vector3& v) {
  w.put(v.x).put(v.y).put(v.z);
}

// The scalar part w is written before x, y and z.
void write_quaternion(ByteWriter& w, const Quaternion& q) {
  w.put(q.w).put(q.x).put(q.y).put(q.z);
}

void write_sphere(ByteWriter& w, const Sphere& s) {
  write_vector3(w, s.center);
  w.put(s.radius);
}

void write_frame(ByteWriter& w, const Frame& f) {
  write_vector3(w, f.origin);
  write_quaternion(w, f.orientation);
}

void write_frame(ByteWriter& w, const landblock::Frame& f) {
  write_vector3(w, f.origin);
  write_quaternion(w, f.orientation);
}

void write_location_type(ByteWriter& w, const LocationType& l) {
  w.put(l.part_id);
  write_frame(w, l.frame);
}

void write_cyl_sphere(ByteWriter& w, const CylSphere& s) {
  write_vector3(w, s.origin);
  w.put(s.radius).put(s.height);
}

void write_light_info(ByteWriter& w, const LightInfo& l) {
  write_frame(w, l.viewer_space_location);
  w.put(l.color).put(l.intensity).put(l.falloff).put(l.cone_angle);
}

void write_animation_hook(ByteWriter& w, const AnimationHook& h) {
  // The payload is written as held, so its padding must already be in it, as make_animation_hook
  // arranges.
  w.put(h.hook_type).put(h.hook_word).bytes(h.payload);
}

void write_animation_frame(ByteWriter& w, const AnimationFrame& f) {
  // No count precedes the frames, unlike the hooks that follow them.
  for (const auto& frame : f.frames) write_frame(w, frame);
  w.put(static_cast<std::uint32_t>(f.hooks.size()));
  for (const auto& h : f.hooks) write_animation_hook(w, h);
}

AnimationHook make_animation_hook(std::uint32_t hook_type, std::uint32_t hook_word,
                                  std::span<const std::uint8_t> payload) {
  AnimationHook h{hook_type, hook_word, {payload.begin(), payload.end()}};
  // Pads so that the 8 header bytes plus the payload make a multiple of 4: a 5-byte payload gives
  // (4 - 13 % 4) % 4 = 3 zero bytes, 16 in all; a 4-byte payload gives (4 - 0) % 4 = 0, so none.
  h.payload.resize(h.payload.size() + (4 - (8 + h.payload.size()) % 4) % 4, 0);
  return h;
}

namespace {

template <class Table, class WriteValue>
void write_keyed_table(ByteWriter& w, const Table& table, WriteValue write_value) {
  // A 32-bit count, then each key in its own width followed by its value, in the container's
  // iteration order.
  w.put(static_cast<std::uint32_t>(table.size()));
  for (const auto& [key, value] : table) {
    w.put(key);
    write_value(w, value);
  }
}

}  // namespace

Bytes encode_setup_model(const SetupModel& m) {
  ByteWriter w;
  w.put(m.id).put(m.flags).put(static_cast<std::uint32_t>(m.parts.size()));
  for (auto p : m.parts) w.put(p);
  // The optional arrays are written element by element with no count; their length is not checked
  // against the part count.
  if (m.flags & SetupModel::kHasPartIndices)
    for (auto v : m.part_indices) w.put(v);
  if (m.flags & SetupModel::kHasPartVectors)
    for (const auto& v : m.part_vectors) write_vector3(w, v);
  write_keyed_table(w, m.location_table_1, write_location_type);
  write_keyed_table(w, m.location_table_2, write_location_type);
  write_keyed_table(w, m.placements, [](ByteWriter& out, const PlacementType& p) {
    write_animation_frame(out, p.animation_frame);
  });
  w.put(static_cast<std::uint32_t>(m.cyl_spheres.size()));
  for (const auto& s : m.cyl_spheres) write_cyl_sphere(w, s);
  w.put(static_cast<std::uint32_t>(m.spheres.size()));
  for (const auto& s : m.spheres) write_sphere(w, s);
  w.put(m.scalar_1).put(m.scalar_2).put(m.scalar_3).put(m.scalar_4);
  write_sphere(w, m.sphere_1);
  write_sphere(w, m.sphere_2);
  write_keyed_table(w, m.lights, write_light_info);
  // Each of the five ids takes its slot whether present or not.
  for (const auto& id :
       {m.optional_id_1, m.optional_id_2, m.optional_id_3, m.optional_id_4, m.optional_id_5})
    w.put(id.value_or(0));
  return w.take();
}

Bytes encode_gfx_obj_surfaces(std::span<const std::uint32_t> surface_ids, GfxCountWidth width,
                              std::span<const std::uint8_t> tail) {
  const auto count = static_cast<std::uint32_t>(surface_ids.size());
  // The smallest form that holds the count; GfxCountWidth::kAuto is 0, so under max it never
  // overrides `needed`. For example, 200 needs 2 bytes and is written 0x80, 0xC8.
  const int needed = count <= 0x7F ? 1 : count <= 0x3FFF ? 2 : 4;
  const int bytes = std::max(needed, static_cast<int>(width));

  ByteWriter w;
  // The 8 header bytes are all zeros.
  w.zeros(8);
  // For the 4-byte form, 0x12345 is written 0xC0, 0x01, then 0x45, 0x23.
  if (bytes == 1) {
    w.put(static_cast<std::uint8_t>(count));
  } else if (bytes == 2) {
    // High bit set marks the 2-byte form; the count's top 6 bits share the first byte, as the
    // count is at most 0x3FFF here.
    w.put(static_cast<std::uint8_t>(0x80 | (count >> 8))).put(static_cast<std::uint8_t>(count));
  } else {
    // The high 14 bits most significant byte first, then the low 16 bits little-endian.
    w.put(static_cast<std::uint8_t>(0xC0 | ((count >> 24) & 0x3F)))
        .put(static_cast<std::uint8_t>(count >> 16))
        .put(static_cast<std::uint16_t>(count));
  }
  for (auto id : surface_ids) w.put(id);
  w.bytes(tail);
  return w.take();
}

Bytes encode_surface(const Surface& s) {
  ByteWriter w;
  w.put(s.surface_type);
  // A set textured bit writes the texture and palette ids; otherwise a single color value takes
  // their place. Missing refs are written as zeros.
  if (s.surface_type & Surface::kTexturedMask) {
    const auto refs = s.texture_refs.value_or(TextureRefs{});
    w.put(refs.orig_texture_id).put(refs.orig_palette_id);
  } else {
    w.put(s.color_value.value_or(0));
  }
  w.put(s.translucency).put(s.luminosity).put(s.diffuse);
  return w.take();
}

Bytes encode_surface_texture(const SurfaceTexture& t) {
  ByteWriter w;
  w.put(t.id).put(t.unknown_int).put(t.unknown_byte);
  // The texture count is written as a signed 32-bit value.
  w.put(static_cast<std::int32_t>(t.textures.size()));
  for (auto id : t.textures) w.put(id);
  return w.take();
}

Bytes encode_texture(const Texture& t) {
  ByteWriter w;
  w.put(t.id).put(t._unknown).put(t.width).put(t.height).put(t.format_raw);
  w.put(static_cast<std::int32_t>(t.source_data.size()));
  w.bytes(t.source_data);
  // Whether the palette id follows depends only on format_raw, not on whether default_palette_id
  // is set.
  if (Texture::format_has_palette(t.format_raw)) w.put(t.default_palette_id.value_or(0));
  return w.take();
}

Bytes encode_landblock_info(const LandblockInfo& info) {
  ByteWriter w;
  w.put(info.id).put(info.num_cells).put(static_cast<std::uint32_t>(info.objects.size()));
  for (const auto& s : info.objects) {
    w.put(s.id);
    write_frame(w, s.frame);
  }
  // Buildings take a 16-bit count, unlike the 32-bit object count. It is followed by pack_mask,
  // which also decides below whether a restriction table is written.
  w.put(static_cast<std::uint16_t>(info.buildings.size())).put(info.pack_mask);
  for (const auto& b : info.buildings) {
    w.put(b.model_id);
    write_frame(w, b.frame);
    w.put(b.num_leaves).put(static_cast<std::uint32_t>(b.portals.size()));
    for (const auto& p : b.portals) {
      w.put(p.flags).put(p.other_cell_id).put(p.other_portal_id);
      w.put(static_cast<std::uint16_t>(p.stab_list.size()));
      for (auto s : p.stab_list) w.put(s);
      // An odd-length stab list is followed by two zero bytes.
      if (p.stab_list.size() % 2 == 1) w.zeros(2);
    }
  }
  if (info.pack_mask & LandblockInfo::kHasRestrictionTable) {
    // Used when no table is held, so a set bit still writes a zero count and no pairs.
    static const landblock::RestrictionTable kEmpty;
    const auto& tables = (info.restriction_tables ? *info.restriction_tables : kEmpty).tables;
    // A 16-bit pair count, then a 16-bit zero, then each key and value.
    w.put(static_cast<std::uint16_t>(tables.size())).put(std::uint16_t{0});
    for (const auto& [key, value] : tables) w.put(key).put(value);
  }
  return w.take();
}

}  // namespace pak
