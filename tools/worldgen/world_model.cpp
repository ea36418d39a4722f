// Planning of the synthetic world: presets, the landblock region, the model graph and the damage
// sprinkled over it. The bytes of each file are produced in world_contents.cpp.
#include "worldgen/world_model.hpp"

#include "dat/namespace.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace pak::worldgen {

namespace {

// Stream salts: each kind of item draws from its own keyed generator.
enum Salt : std::uint64_t {
  kSaltSetup = 1,
  kSaltGfx,
  kSaltSurface,
  kSaltSurfaceTexture,
  kSaltTexture,
  kSaltLandblock,
  kSaltDamage,
  kSaltCompress,
  kSaltPool,
  kSaltPatch,
};

// Mixed into the seed of a patched file's bytes.
constexpr std::uint64_t kPatchSeedMix = 0x7A3C5E19D2B48F61ull;

// Setups and gfx objs below these indices belong to the hand-built features on the spawn
// landblock; the random part of the world never refers to them, so what the walk finds through
// them is known exactly.
constexpr std::uint32_t kFeatureSetups = 14;
constexpr std::uint32_t kFeatureGfxObjs = 16;
constexpr std::uint32_t kChainLength = 7;

struct TextureFormat {
  std::uint32_t code;
  std::uint32_t half_bytes_per_pixel;
  std::uint32_t weight;
};
// Paletted 8- and 16-bit, RGB, ARGB and two block-compressed codes.
constexpr TextureFormat kFormats[] = {
    {41, 2, 30}, {101, 4, 10}, {20, 6, 25}, {21, 8, 20}, {243, 1, 10}, {244, 2, 5},
};
constexpr std::uint32_t kFormatWeightTotal = [] {
  std::uint32_t total = 0;
  for (const auto& f : kFormats) total += f.weight;
  return total;
}();

// An id of the kind starting at `base`, of an item index drawn from [first, count).
std::uint32_t pick(Rng& r, std::uint32_t base, std::uint32_t first, std::uint32_t count) {
  return base + r.range(first, count - 1);
}

}  // namespace

std::string_view namespace_label(DatKind kind) {
  switch (kind) {
    case DatKind::Portal:
      return kPortalLabel;
    case DatKind::Cell:
      return kCellLabel;
    case DatKind::Local:
      return kLocalLabel;
  }
  return {};
}

std::string_view dat_file_name(DatKind kind) {
  switch (kind) {
    case DatKind::Portal:
      return "client_portal.dat";
    case DatKind::Cell:
      return "client_cell_1.dat";
    case DatKind::Local:
      return "client_local_English.dat";
  }
  return {};
}

std::optional<Preset> parse_preset(std::string_view name) {
  if (name == "demo") return Preset::Demo;
  if (name == "large") return Preset::Large;
  return std::nullopt;
}

std::string_view preset_name(Preset preset) {
  return preset == Preset::Demo ? "demo" : "large";
}

WorldParams preset_params(Preset preset, std::uint64_t seed) {
  WorldParams p;
  p.seed = seed;
  if (preset == Preset::Demo) return p;
  // The whole map: 65,536 landblocks with about 13 cell files each (~870,000 files, ~0.7 GB),
  // ~190,000 portal files (~1.6 GB, textures dominating) and some local files.
  p.full_map = true;
  p.env_cells_min = 4;
  p.env_cells_max = 18;
  p.env_cell_bytes_min = 96;
  p.env_cell_bytes_max = 1400;
  p.setups = 30'000;
  p.gfx_objs = 60'000;
  p.surfaces = 40'000;
  p.surface_textures = 25'000;
  p.textures = 34'000;
  p.palettes = 2'000;
  p.portal_other = 4'000;
  p.local_files = 12'000;
  p.texture_edge_log2_min = 4;
  p.texture_edge_log2_max = 8;
  p.gfx_body_bytes_max = 9000;
  p.compressed_permille = 20;
  p.broken_permille = 5;
  return p;
}

Rng Rng::keyed(std::uint64_t seed, std::uint64_t salt, std::uint64_t index) {
  Rng r(seed ^ (salt * 0xD1B54A32D192ED03ull));
  r.state_ ^= r.next() + index * 0x9E3779B97F4A7C15ull;
  r.next();
  return r;
}

World::World(const WorldParams& params) : params_(params) {
  // The features need their reserved items; smaller counts would make ids collide.
  params_.setups = std::max(params_.setups, kFeatureSetups + 4);
  params_.gfx_objs = std::max(params_.gfx_objs, kFeatureGfxObjs + 4);
  params_.surfaces = std::max<std::uint32_t>(params_.surfaces, 4);
  params_.surface_textures = std::max<std::uint32_t>(params_.surface_textures, 2);
  params_.textures = std::max<std::uint32_t>(params_.textures, 4);
  params_.palettes = std::max<std::uint32_t>(params_.palettes, 2);
  params_.env_cells_max = std::max(params_.env_cells_max, params_.env_cells_min);
  params_.env_cell_bytes_max = std::max(params_.env_cell_bytes_max, params_.env_cell_bytes_min);
  params_.texture_edge_log2_max =
      std::max(params_.texture_edge_log2_max, params_.texture_edge_log2_min);
  Rng r = Rng::keyed(params_.seed, kSaltPool, 0);
  pool_.resize((std::size_t{1} << 20) + 64);
  for (std::size_t i = 0; i < pool_.size(); i += 8) {
    const std::uint64_t v = r.next();
    std::memcpy(pool_.data() + i, &v, 8);
  }
  plan_portal();
  plan_features();
  plan_landblocks();
  collect_ids();
  choose_patched();
}

Damage World::damage_for(std::uint64_t salt, std::uint32_t index, bool allow_missing) const {
  Rng r = Rng::keyed(params_.seed, kSaltDamage * 64 + salt, index);
  if (!r.chance_permille(params_.broken_permille)) return Damage::None;
  return allow_missing && (r.next() & 1) ? Damage::Missing : Damage::Truncated;
}

void World::plan_portal() {
  // Each kind's items in turn, each from a generator keyed by its own index, so that neither
  // the order of the kinds nor that of the items changes what is planned.
  const struct {
    std::uint64_t salt;
    std::uint32_t count;
    void (World::*plan)(std::uint32_t index, Rng& r);
  } kinds[] = {
      {kSaltTexture, params_.textures, &World::plan_texture},
      {kSaltSurfaceTexture, params_.surface_textures, &World::plan_surface_texture},
      {kSaltSurface, params_.surfaces, &World::plan_surface},
      {kSaltGfx, params_.gfx_objs, &World::plan_gfx_obj},
      {kSaltSetup, params_.setups, &World::plan_setup},
  };
  textures_.resize(params_.textures);
  surface_textures_.resize(params_.surface_textures);
  surfaces_.resize(params_.surfaces);
  gfx_.resize(params_.gfx_objs);
  setups_.resize(params_.setups);
  for (const auto& kind : kinds)
    for (std::uint32_t i = 0; i < kind.count; ++i) {
      Rng r = Rng::keyed(params_.seed, kind.salt, i);
      (this->*kind.plan)(i, r);
    }
}

void World::plan_texture(std::uint32_t i, Rng& r) {
  const WorldParams& p = params_;
  TexturePlan& t = textures_[i];
  std::uint32_t w = r.range(0, kFormatWeightTotal - 1);
  const TextureFormat* f = &kFormats[0];
  for (const auto& cand : kFormats) {
    if (w < cand.weight) {
      f = &cand;
      break;
    }
    w -= cand.weight;
  }
  t.format = f->code;
  t.width = 1u << r.range(p.texture_edge_log2_min, p.texture_edge_log2_max);
  t.height = r.chance_permille(600)
                 ? t.width
                 : 1u << r.range(p.texture_edge_log2_min, p.texture_edge_log2_max);
  t.data_bytes = static_cast<std::uint32_t>(
      (std::uint64_t{t.width} * t.height * f->half_bytes_per_pixel + 1) / 2);
  if (t.format == 41 || t.format == 101) {
    // A few paletted textures name palette 0, which is kept like any other id.
    t.default_palette = r.chance_permille(20) ? 0 : pick(r, kPaletteBase, 0, p.palettes);
  }
  t.damage = damage_for(kSaltTexture, i, true);
}

void World::plan_surface_texture(std::uint32_t i, Rng& r) {
  SurfaceTexturePlan& st = surface_textures_[i];
  const std::uint32_t n = r.range(1, 4);
  for (std::uint32_t k = 0; k < n; ++k)
    st.textures.push_back(pick(r, kTextureBase, 0, params_.textures));
  st.damage = damage_for(kSaltSurfaceTexture, i, true);
}

void World::plan_surface(std::uint32_t i, Rng& r) {
  SurfacePlan& s = surfaces_[i];
  if (r.chance_permille(750)) {
    constexpr std::uint32_t kTextured[] = {0x2, 0x4, 0x6, 0x12};
    s.surface_type = kTextured[r.range(0, 3)];
    s.surface_texture = pick(r, kSurfaceTextureBase, 0, params_.surface_textures);
    s.palette = r.chance_permille(350) ? 0 : pick(r, kPaletteBase, 0, params_.palettes);
  } else {
    constexpr std::uint32_t kColoured[] = {0x0, 0x1, 0x8};
    s.surface_type = kColoured[r.range(0, 2)];
    s.color = static_cast<std::uint32_t>(r.next()) | 0xFF000000u;
  }
  s.damage = damage_for(kSaltSurface, i, true);
}

void World::plan_gfx_obj(std::uint32_t i, Rng& r) {
  GfxObjPlan& g = gfx_[i];
  const std::uint32_t n = r.range(1, 6);
  for (std::uint32_t k = 0; k < n; ++k)
    g.surfaces.push_back(pick(r, kSurfaceBase, 0, params_.surfaces));
  // 3% of the surface counts take two bytes, 2% four, the rest one.
  const std::uint32_t form = r.range(0, 99);
  g.count_form = form < 3   ? CountForm::TwoBytes
                 : form < 5 ? CountForm::FourBytes
                            : CountForm::OneByte;
  g.body_bytes = r.range(64, params_.gfx_body_bytes_max);
  g.damage = damage_for(kSaltGfx, i, true);
}

void World::plan_setup(std::uint32_t i, Rng& r) {
  const WorldParams& p = params_;
  SetupPlan& s = setups_[i];
  s.flags = r.range(0, 3);
  s.placements = r.range(0, 2);
  const std::uint32_t n = r.range(1, 6);
  for (std::uint32_t k = 0; k < n; ++k) {
    // Nested setups only point forward, so the random graph has no cycles of its own (the
    // features add a few on purpose) and depth stays moderate.
    if (i + 1 < p.setups && r.chance_permille(120))
      s.parts.push_back(pick(r, kSetupBase, i + 1, p.setups));
    else
      s.parts.push_back(pick(r, kGfxObjBase, kFeatureGfxObjs, p.gfx_objs));
  }
  s.damage = damage_for(kSaltSetup, i, true);
}

void World::plan_features() {
  Features& f = features_;
  auto setup_id = [](std::uint32_t i) { return kSetupBase + i; };
  auto gfx_id = [](std::uint32_t i) { return kGfxObjBase + i; };
  auto clean_setup = [&](std::uint32_t i, std::vector<std::uint32_t> parts) {
    SetupPlan& s = setups_[i];
    s.parts = std::move(parts);
    s.damage = Damage::None;
  };
  for (std::uint32_t i = 0; i < kFeatureGfxObjs; ++i) {
    gfx_[i].damage = Damage::None;
    gfx_[i].count_form = CountForm::OneByte;
  }

  // Setup 0 shows the whole chain: gfx obj 0 has a textured surface (palette, surface texture
  // of two textures, the second paletted) and a coloured one.
  clean_setup(0, {gfx_id(0)});
  gfx_[0].surfaces = {kSurfaceBase + 0, kSurfaceBase + 1};
  surfaces_[0] = SurfacePlan{
      .surface_type = 0x2, .surface_texture = kSurfaceTextureBase + 0, .palette = kPaletteBase + 0};
  surfaces_[1] = SurfacePlan{.surface_type = 0x0, .color = 0xFF336699u};
  surface_textures_[0] = SurfaceTexturePlan{.textures = {kTextureBase + 0, kTextureBase + 1}};
  textures_[0].damage = Damage::None;
  textures_[1].damage = Damage::None;
  textures_[1].format = 41;
  textures_[1].data_bytes = textures_[1].width * textures_[1].height;
  textures_[1].default_palette = kPaletteBase + 1;

  // A chain of setups longer than the walk goes deep.
  for (std::uint32_t k = 0; k < kChainLength; ++k) {
    const std::uint32_t i = 1 + k;
    f.chain.push_back(setup_id(i));
    std::vector<std::uint32_t> parts;
    if (k + 1 < kChainLength) parts.push_back(setup_id(i + 1));
    parts.push_back(gfx_id(1 + k));
    clean_setup(i, std::move(parts));
  }
  f.cycle_a = setup_id(8);
  f.cycle_b = setup_id(9);
  clean_setup(8, {f.cycle_b, gfx_id(8)});
  clean_setup(9, {f.cycle_a, gfx_id(9)});
  f.self_ref = setup_id(10);
  clean_setup(10, {f.self_ref, gfx_id(10)});
  f.truncated_setup = setup_id(11);
  f.truncated_only_part = gfx_id(11);
  clean_setup(11, {gfx_id(11)});
  setups_[11].damage = Damage::Truncated;
  f.missing_part = kGfxObjBase + params_.gfx_objs + 100;
  clean_setup(12, {f.missing_part, gfx_id(12)});
  f.wide_counts = setup_id(13);
  clean_setup(13, {gfx_id(13), gfx_id(14)});
  gfx_[13].count_form = CountForm::TwoBytes;
  gfx_[14].count_form = CountForm::FourBytes;
}

void World::plan_landblocks() {
  const WorldParams& p = params_;
  std::set<std::uint16_t> chosen;
  if (p.full_map) {
    for (std::uint32_t l = 0; l <= 0xFFFF; ++l) chosen.insert(static_cast<std::uint16_t>(l));
  } else {
    const int sx = p.spawn_landblock >> 8, sy = p.spawn_landblock & 0xFF;
    const int r = static_cast<int>(std::min<std::uint32_t>(p.region_radius, 255));
    for (int x = std::max(0, sx - r); x <= std::min(255, sx + r); ++x)
      for (int y = std::max(0, sy - r); y <= std::min(255, sy + r); ++y)
        chosen.insert(static_cast<std::uint16_t>(x << 8 | y));
    // The corners of the map, so that a spawn point on an edge finds landblocks too.
    for (int cx : {0, 254})
      for (int cy : {0, 254})
        for (int dx = 0; dx < 2; ++dx)
          for (int dy = 0; dy < 2; ++dy)
            chosen.insert(static_cast<std::uint16_t>((cx + dx) << 8 | (cy + dy)));
  }

  landblock_index_.assign(0x10000, -1);
  landblocks_.reserve(chosen.size());
  for (std::uint16_t l : chosen) {
    Rng r = Rng::keyed(p.seed, kSaltLandblock, l);
    LandblockPlan lb;
    lb.landblock = l;
    auto random_setup = [&] { return kSetupBase + r.range(kFeatureSetups, p.setups - 1); };
    const std::uint32_t objects = r.range(0, p.objects_max);
    for (std::uint32_t k = 0; k < objects; ++k) {
      lb.objects.push_back(r.chance_permille(900)
                               ? random_setup()
                               : kGfxObjBase + r.range(kFeatureGfxObjs, p.gfx_objs - 1));
    }
    const std::uint32_t buildings = r.range(0, p.buildings_max);
    for (std::uint32_t k = 0; k < buildings; ++k) {
      BuildingPlan b;
      b.model_id = random_setup();
      const std::uint32_t portals = r.range(0, 3);
      for (std::uint32_t j = 0; j < portals; ++j) b.portals.push_back({r.range(0, 5)});
      lb.buildings.push_back(std::move(b));
    }
    lb.env_cells = r.range(p.env_cells_min, p.env_cells_max);
    lb.restriction_table = r.chance_permille(200);
    lb.info_damage = damage_for(kSaltLandblock, l, true);
    if (l == p.spawn_landblock) {
      lb.info_damage = Damage::None;
      // The heads of the features; the rest of each feature is reached only through them.
      const Features& f = features_;
      std::vector<std::uint32_t> objs = {kSetupBase,   f.chain.front(),   f.cycle_a,
                                         f.self_ref,   f.truncated_setup, kSetupBase + 12,
                                         f.wide_counts};
      objs.insert(objs.end(), lb.objects.begin(), lb.objects.end());
      lb.objects = std::move(objs);
      if (lb.buildings.empty()) lb.buildings.push_back({random_setup(), {{3}, {2}}});
    }
    landblock_index_[l] = static_cast<std::int32_t>(landblocks_.size());
    landblocks_.push_back(std::move(lb));
  }
}

const LandblockPlan* World::find_landblock(std::uint16_t landblock) const {
  const std::int32_t i = landblock_index_[landblock];
  return i < 0 ? nullptr : &landblocks_[static_cast<std::size_t>(i)];
}

void World::collect_ids() {
  auto& portal = ids_[static_cast<int>(DatKind::Portal)];
  auto& cell = ids_[static_cast<int>(DatKind::Cell)];
  auto& local = ids_[static_cast<int>(DatKind::Local)];
  const WorldParams& p = params_;

  portal.assign(std::begin(kFixedPortalFiles), std::end(kFixedPortalFiles));
  auto add_planned = [&](const auto& plans, std::uint32_t base) {
    for (std::uint32_t i = 0; i < plans.size(); ++i)
      if (plans[i].damage != Damage::Missing) portal.push_back(base + i);
  };
  add_planned(setups_, kSetupBase);
  add_planned(gfx_, kGfxObjBase);
  add_planned(surfaces_, kSurfaceBase);
  add_planned(surface_textures_, kSurfaceTextureBase);
  add_planned(textures_, kTextureBase);
  for (std::uint32_t i = 0; i < p.palettes; ++i) portal.push_back(kPaletteBase + i);
  // Other portal files: animations, sounds and environments, in equal parts.
  for (std::uint32_t i = 0; i < p.portal_other; ++i) {
    constexpr std::uint32_t kOtherBases[] = {0x03000001, 0x0A000001, 0x0D000001};
    portal.push_back(kOtherBases[i % 3] + i / 3);
  }
  std::sort(portal.begin(), portal.end());

  for (const LandblockPlan& lb : landblocks_) {
    const std::uint32_t base = std::uint32_t{lb.landblock} << 16;
    for (std::uint32_t k = 0; k < lb.env_cells; ++k) cell.push_back(base | (0x0100 + k));
    if (lb.info_damage != Damage::Missing) cell.push_back(base | 0xFFFE);
    cell.push_back(base | 0xFFFF);
  }

  // String tables and fonts.
  for (std::uint32_t i = 0; i < p.local_files; ++i)
    local.push_back(i % 8 == 7 ? 0x40000001 + i / 8 : 0x23000001 + i);
  std::sort(local.begin(), local.end());
}

bool World::patchable(DatKind kind, std::uint32_t id) const {
  // A damaged file keeps its damage as it is, and a landblock info without objects has no bytes
  // that can change without changing what it refers to.
  if (kind == DatKind::Cell && (id & 0xFFFF) == 0xFFFE) {
    const LandblockPlan* lb = find_landblock(static_cast<std::uint16_t>(id >> 16));
    return lb && lb->info_damage == Damage::None &&
           (!lb->objects.empty() || !lb->buildings.empty());
  }
  if (kind != DatKind::Portal) return true;
  const auto in = [id](std::uint32_t base, std::size_t count) { return id - base < count; };
  if (in(kSetupBase, setups_.size())) return setup(id).damage == Damage::None;
  if (in(kGfxObjBase, gfx_.size())) return gfx_obj(id).damage == Damage::None;
  if (in(kSurfaceBase, surfaces_.size())) return surface(id).damage == Damage::None;
  if (in(kSurfaceTextureBase, surface_textures_.size()))
    return surface_texture(id).damage == Damage::None;
  if (in(kTextureBase, textures_.size())) return texture(id).damage == Damage::None;
  return true;
}

void World::choose_patched() {
  const std::uint32_t share = std::min(params_.patch_per_million, kPatchWhole);
  if (share == 0) return;
  for (DatKind kind : kAllDats) {
    const auto& ids = file_ids(kind);
    // The files with the lowest keys: which files change depends on the seed and id only, and a
    // larger share changes a superset of what a smaller one does.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    for (std::uint32_t id : ids)
      if (patchable(kind, id))
        keyed.emplace_back(
            Rng::keyed(params_.seed, kSaltPatch * 8 + static_cast<std::uint64_t>(kind), id).next(),
            id);
    const std::size_t want = std::min<std::size_t>(
        keyed.size(), (std::uint64_t{ids.size()} * share + kPatchWhole / 2) / kPatchWhole);
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(want), keyed.end());
    auto& chosen = patched_[static_cast<int>(kind)];
    for (std::size_t i = 0; i < want; ++i) chosen.push_back(keyed[i].second);
    std::sort(chosen.begin(), chosen.end());
  }
}

bool World::patched(DatKind kind, std::uint32_t id) const {
  const auto& chosen = patched_[static_cast<int>(kind)];
  return std::binary_search(chosen.begin(), chosen.end(), id);
}

std::uint64_t World::body_seed(DatKind kind, std::uint32_t id) const {
  return patched(kind, id) ? params_.seed ^ kPatchSeedMix : params_.seed;
}

bool World::stored_compressed(DatKind kind, std::uint32_t id) const {
  Rng r = Rng::keyed(params_.seed, kSaltCompress * 8 + static_cast<std::uint64_t>(kind), id);
  return r.chance_permille(params_.compressed_permille);
}

}  // namespace pak::worldgen
