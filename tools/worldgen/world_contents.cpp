// The bytes of each file of the world. Asset records go through the project's own encoders;
// files this system never decodes (palettes, terrain, cells, string tables) are plausible opaque
// data shaped only by size and redundancy.
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "encode/asset_encoders.hpp"
#include "worldgen/world_model.hpp"

namespace pak::worldgen {

namespace {

enum ContentSalt : std::uint64_t {
  kBodySetup = 100,
  kBodyGfx,
  kBodySurface,
  kBodySurfaceTexture,
  kBodyTexture,
  kBodyPalette,
  kBodyOther,
  kBodyFixed,
  kBodyTerrain,
  kBodyEnvCell,
  kBodyEnvTemplate,
  kBodyLocal,
};

// Appends `n` bytes that compress moderately, like real image and mesh data: 64-byte runs, about
// half of them repeating the run before and the others copied from a random place of the world's
// random pool. One generator step per run keeps this far above disk speed.
void append_filler(Rng& r, std::span<const std::uint8_t> pool, std::vector<std::uint8_t>& out,
                   std::size_t n) {
  const std::size_t start = out.size();
  out.resize(start + n);
  std::uint8_t* p = out.data() + start;
  const std::size_t place_mask = std::bit_floor(pool.size() - 64) - 1;
  std::size_t i = 0;
  while (i < n) {
    const std::uint64_t choice = r.next();
    const std::uint8_t* src =
        i >= 64 && (choice & 1) ? p + i - 64 : pool.data() + ((choice >> 8) & place_mask);
    if (n - i >= 64) {
      std::memcpy(p + i, src, 64);  // a constant length compiles to a few vector moves
      i += 64;
    } else {
      std::memcpy(p + i, src, n - i);
      i = n;
    }
  }
}

// Appends `n` bytes of word-like text (string tables).
void append_text(Rng& r, std::vector<std::uint8_t>& out, std::size_t n) {
  static constexpr std::string_view kWords[] = {
      "the ",   "lantern ", "road ",  "north ", "gate ",  "merchant ", "you ",   "cannot ",
      "carry ", "more ",    "stone ", "river ", "quest ", "reward ",   "spell ", "of ",
  };
  while (out.size() < n) {
    const std::string_view w = kWords[r.next() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

Vector3 random_vector(Rng& r, float scale) {
  return {r.unit() * scale, r.unit() * scale, r.unit() * scale};
}

Frame random_frame(Rng& r) {
  return Frame{random_vector(r, 192.0f), Quaternion{1.0f, 0.0f, 0.0f, r.unit() - 0.5f}};
}

landblock::Frame random_landblock_frame(Rng& r) {
  return landblock::Frame{random_vector(r, 192.0f), Quaternion{1.0f, 0.0f, 0.0f, r.unit() - 0.5f}};
}

// Hook types spread over the payload table, type 5 in both its short and long form.
AnimationHook random_hook(Rng& r) {
  constexpr std::uint32_t kTypes[] = {0, 1, 3, 5, 8, 12, 13, 17, 21, 26};
  const std::uint32_t type = kTypes[r.next() % std::size(kTypes)];
  std::vector<std::uint8_t> payload;
  if (type == 5) {
    payload.push_back(static_cast<std::uint8_t>(r.next()));
    const std::uint16_t word = static_cast<std::uint16_t>(r.next());
    payload.push_back(static_cast<std::uint8_t>(word));
    payload.push_back(static_cast<std::uint8_t>(word >> 8));
    if (word & 0x8000) {
      payload.push_back(static_cast<std::uint8_t>(r.next()));
      payload.push_back(static_cast<std::uint8_t>(r.next()));
    }
  } else {
    payload.resize(animation_hook_fixed_payload(type).value_or(0));
    for (auto& b : payload) b = static_cast<std::uint8_t>(r.next());
  }
  return make_animation_hook(type, static_cast<std::uint32_t>(r.next()), payload);
}

// A file left short: cut inside its records so that decoding fails.
void truncate(std::vector<std::uint8_t>& out, std::size_t keep) {
  out.resize(std::min(out.size(), keep));
}

}  // namespace

void World::file_contents(DatKind kind, std::uint32_t id, std::vector<std::uint8_t>& out) const {
  out.clear();
  switch (kind) {
    case DatKind::Portal:
      portal_contents(id, out);
      break;
    case DatKind::Cell:
      cell_contents(id, out);
      break;
    case DatKind::Local:
      local_contents(id, out);
      break;
  }
}

void World::portal_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  // Each kind serves the ids of its planned range, [first, first + count); the top byte of an id
  // tells its kind. Ids outside every range are opaque files.
  struct Kind {
    std::uint32_t first;
    std::uint64_t count;
    void (World::*write)(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  };
  const Kind kinds[] = {
      {kSetupBase, setups_.size(), &World::setup_contents},
      {kGfxObjBase, gfx_.size(), &World::gfx_obj_contents},
      {kSurfaceBase, surfaces_.size(), &World::surface_contents},
      {kSurfaceTextureBase, surface_textures_.size(), &World::surface_texture_contents},
      {kTextureBase, textures_.size(), &World::texture_contents},
      {kPaletteBase, params_.palettes, &World::palette_contents},
      {0x0E000000, 1u << 24, &World::fixed_portal_contents},  // kind 0x0E, and the one id
      {0x4D000000, 1u << 24, &World::fixed_portal_contents},  // of kind 0x4D
  };
  for (const Kind& k : kinds)
    if (id - k.first < k.count) return (this->*k.write)(id, out);
  opaque_portal_contents(id, out);
}

void World::setup_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const SetupPlan& plan = setup(id);
  const std::uint32_t index = id & 0xFFFFFF;
  Rng r = Rng::keyed(body_seed(DatKind::Portal, id), kBodySetup, id);
  SetupModel m;
  m.id = id;
  m.flags = plan.flags;
  m.parts = plan.parts;
  const auto parts = static_cast<std::uint32_t>(plan.parts.size());
  if (plan.flags & SetupModel::kHasPartIndices)
    for (std::uint32_t k = 0; k < parts; ++k) m.part_indices.push_back(k);
  if (plan.flags & SetupModel::kHasPartVectors)
    for (std::uint32_t k = 0; k < parts; ++k) m.part_vectors.push_back(random_vector(r, 2.0f));
  if (r.chance_permille(500)) m.location_table_1[0] = LocationType{0, random_frame(r)};
  if (r.chance_permille(200)) m.location_table_2[1] = LocationType{1, random_frame(r)};
  for (std::uint32_t k = 0; k < plan.placements; ++k) {
    AnimationFrame frame;
    for (std::uint32_t j = 0; j < parts; ++j) frame.frames.push_back(random_frame(r));
    const std::uint32_t hooks = r.range(0, 2);
    for (std::uint32_t j = 0; j < hooks; ++j) frame.hooks.push_back(random_hook(r));
    m.placements[k] = PlacementType{std::move(frame)};
  }
  if (r.chance_permille(300)) m.cyl_spheres.push_back({random_vector(r, 1.0f), 0.5f, 2.0f});
  m.spheres.push_back({random_vector(r, 1.0f), 1.5f});
  m.scalar_1 = static_cast<std::uint32_t>(r.next());
  m.sphere_1 = {random_vector(r, 1.0f), 2.0f};
  m.sphere_2 = {random_vector(r, 1.0f), 2.5f};
  if (r.chance_permille(150)) m.lights[0] = LightInfo{random_frame(r), 0xFFFFE0C0u, 1, 2, 3};
  if (r.chance_permille(300)) m.optional_id_1 = 0x34000001 + (index % 64);
  m.optional_id_3 = 0x22000001 + (index % 97);
  out = encode_setup_model(m);
  if (plan.damage == Damage::Truncated) truncate(out, out.size() / 2);
}

void World::gfx_obj_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const GfxObjPlan& plan = gfx_obj(id);
  Rng r = Rng::keyed(body_seed(DatKind::Portal, id), kBodyGfx, id);
  std::vector<std::uint8_t> tail;
  tail.reserve(plan.body_bytes);
  append_filler(r, pool_, tail, plan.body_bytes);
  struct Form {
    GfxCountWidth width;
    std::size_t bytes;
  };
  constexpr Form kForms[] = {{GfxCountWidth::kOne, 1},
                             {GfxCountWidth::kTwo, 2},
                             {GfxCountWidth::kFour, 4}};  // by CountForm
  const Form& form = kForms[static_cast<int>(plan.count_form)];
  out = encode_gfx_obj_surfaces(plan.surfaces, form.width, tail);
  // Cut inside the surface list, which is all the walk reads of a gfx obj.
  if (plan.damage == Damage::Truncated)
    truncate(out, 8 + form.bytes + 4 * plan.surfaces.size() - 2);
}

void World::surface_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const SurfacePlan& plan = surface(id);
  Surface s;
  s.surface_type = plan.surface_type;
  if (plan.surface_type & Surface::kTexturedMask)
    s.texture_refs = TextureRefs{plan.surface_texture, plan.palette};
  else
    s.color_value = plan.color;
  s.translucency = 0;
  s.luminosity = (id & 0xFFFFFF) % 3 == 0 ? 0x3F800000u : 0;
  // A patched surface is dimmer; its references stay.
  s.diffuse = patched(DatKind::Portal, id) ? 0x3F000000u : 0x3F800000u;
  out = encode_surface(s);
  if (plan.damage == Damage::Truncated) truncate(out, 6);
}

void World::surface_texture_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const SurfaceTexturePlan& plan = surface_texture(id);
  SurfaceTexture t;
  t.id = id;
  t.unknown_int = patched(DatKind::Portal, id) ? 3 : 2;
  t.unknown_byte = static_cast<std::uint8_t>(id & 1);
  t.textures = plan.textures;
  out = encode_surface_texture(t);
  if (plan.damage == Damage::Truncated) truncate(out, 12);
}

void World::texture_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const TexturePlan& plan = texture(id);
  Rng r = Rng::keyed(body_seed(DatKind::Portal, id), kBodyTexture, id);
  Texture t;
  t.id = id;
  t._unknown = 6;
  t.width = plan.width;
  t.height = plan.height;
  t.format_raw = plan.format;
  t.source_data.reserve(plan.data_bytes);
  append_filler(r, pool_, t.source_data, plan.data_bytes);
  t.default_palette_id = plan.default_palette;
  out = encode_texture(t);
  if (plan.damage == Damage::Truncated) truncate(out, 24 + plan.data_bytes / 2);
}

void World::palette_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  // Palettes are not decoded here, only selected; every seventh repeats the one before, as
  // recoloured copies of a palette do.
  const std::uint32_t i = id - kPaletteBase;
  const std::uint32_t content = i % 7 == 6 ? i - 1 : i;
  Rng r = Rng::keyed(body_seed(DatKind::Portal, id), kBodyPalette, content);
  const std::uint32_t colours = content % 3 == 0 ? 2048 : 256;
  put_u32(out, colours);
  append_filler(r, pool_, out, colours * 4);
}

void World::fixed_portal_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  Rng r = Rng::keyed(body_seed(DatKind::Portal, id), kBodyFixed, id);
  put_u32(out, id);
  append_filler(r, pool_, out, r.range(2000, 9000));
}

void World::opaque_portal_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  opaque_bytes(id, body_seed(DatKind::Portal, id), out);
}

void World::opaque_bytes(std::uint32_t id, std::uint64_t seed,
                         std::vector<std::uint8_t>& out) const {
  // Animations, sounds and environments: every eleventh a copy of the one before.
  const std::uint32_t top = id >> 24;
  const std::uint32_t i = (id & 0xFFFFFF) - 1;
  const std::uint32_t content = i % 11 == 10 ? i - 1 : i;
  Rng r = Rng::keyed(seed, kBodyOther * 256 + top, content);
  append_filler(r, pool_, out, r.range(400, top == 0x0A ? 60000 : 12000));
}

void World::cell_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const std::uint64_t seed = body_seed(DatKind::Cell, id);
  const auto l = static_cast<std::uint16_t>(id >> 16);
  const std::uint32_t low = id & 0xFFFF;
  const LandblockPlan* plan = find_landblock(l);

  if (low == 0xFFFF) {
    // Terrain: id, object flag, 81 terrain words, 81 heights, one pad byte (252 bytes).
    Rng r = Rng::keyed(seed, kBodyTerrain, l);
    put_u32(out, id);
    put_u32(out, plan && (!plan->objects.empty() || !plan->buildings.empty()) ? 1 : 0);
    for (int k = 0; k < 81; ++k) {
      const auto word = static_cast<std::uint16_t>(r.next() & 0x7FFC);
      out.push_back(static_cast<std::uint8_t>(word));
      out.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    const std::uint8_t base = static_cast<std::uint8_t>(r.next() & 0x7F);
    for (int k = 0; k < 81; ++k) out.push_back(static_cast<std::uint8_t>(base + (r.next() & 7)));
    out.push_back(0);
    return;
  }

  if (low == 0xFFFE && plan) {
    Rng r = Rng::keyed(params_.seed, kBodyTerrain + 1000, l);
    LandblockInfo info;
    info.id = id;
    info.num_cells = plan->env_cells;
    for (std::uint32_t model : plan->objects)
      info.objects.push_back({model, random_landblock_frame(r)});
    for (const BuildingPlan& b : plan->buildings) {
      landblock::BuildInfo bi;
      bi.model_id = b.model_id;
      bi.frame = random_landblock_frame(r);
      bi.num_leaves = r.range(1, 8);
      for (const PortalPlan& p : b.portals) {
        landblock::PortalInternal pi;
        pi.flags = static_cast<std::uint16_t>(r.range(0, 3));
        pi.other_cell_id = static_cast<std::uint16_t>(0x0100 + r.range(0, 15));
        pi.other_portal_id = static_cast<std::uint16_t>(r.range(0, 7));
        for (std::uint32_t k = 0; k < p.num_stabs; ++k)
          pi.stab_list.push_back(static_cast<std::uint16_t>(k));
        bi.portals.push_back(std::move(pi));
      }
      info.buildings.push_back(std::move(bi));
    }
    if (plan->restriction_table) {
      info.pack_mask = LandblockInfo::kHasRestrictionTable;
      landblock::RestrictionTable t;
      t.tables[id] = 0x7000 + (l & 0xFF);
      info.restriction_tables = std::move(t);
    }
    if (patched(DatKind::Cell, id)) {
      // Objects and buildings moved in place; what they are and where they lead stays.
      Rng moved = Rng::keyed(seed, kBodyTerrain + 1000, l);
      for (auto& o : info.objects) o.frame = random_landblock_frame(moved);
      for (auto& b : info.buildings) b.frame = random_landblock_frame(moved);
    }
    out = encode_landblock_info(info);
    if (plan->info_damage == Damage::Truncated) truncate(out, out.size() / 2);
    return;
  }

  // Environment cells. A few are standard rooms whose bytes are identical wherever they occur. A
  // patched cell keeps its size and its header; only its filler is drawn anew.
  const bool patch = patched(DatKind::Cell, id);
  Rng pick = Rng::keyed(params_.seed, kBodyEnvCell, id);
  if (pick.chance_permille(40)) {
    Rng r = Rng::keyed(params_.seed, kBodyEnvTemplate, pick.next() % 8);
    const std::uint32_t size = r.range(params_.env_cell_bytes_min, params_.env_cell_bytes_max);
    Rng fill = patch ? Rng::keyed(seed, kBodyEnvTemplate, id) : r;
    append_filler(fill, pool_, out, size);
    return;
  }
  put_u32(out, id);
  put_u32(out, static_cast<std::uint32_t>(pick.next() & 0x3));
  put_u32(out, 0x0D000001 + static_cast<std::uint32_t>(pick.next() % 512));
  const std::uint32_t size = pick.range(params_.env_cell_bytes_min, params_.env_cell_bytes_max);
  Rng fill = patch ? Rng::keyed(seed, kBodyEnvCell, id) : pick;
  append_filler(fill, pool_, out, size);
}

void World::local_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const {
  const std::uint64_t seed = body_seed(DatKind::Local, id);
  const std::uint32_t index = (id & 0xFFFFFF) - 1;
  if (id >> 24 == 0x40) {
    // Fonts: glyph tables and bitmaps.
    Rng r = Rng::keyed(seed, kBodyLocal + 1, id);
    put_u32(out, id);
    append_filler(r, pool_, out, r.range(4000, 20000));
    return;
  }
  // Every thirteenth string table holds the same bytes as a portal sound (a clip shipped with
  // its subtitles), so equal contents also occur across namespaces: the sound as the world
  // without a patch has it, whether or not the patch changed the sound. A patched one is text.
  if (index % 13 == 12 && params_.portal_other >= 3 && !patched(DatKind::Local, id)) {
    const std::uint32_t sounds = params_.portal_other / 3;
    opaque_bytes(0x0A000001 + (index / 13) % sounds, params_.seed, out);
    return;
  }
  Rng r = Rng::keyed(seed, kBodyLocal, id);
  put_u32(out, id);
  append_text(r, out, r.range(200, 3000));
}

}  // namespace pak::worldgen
