// The plan of a synthetic game world: which files exist in the three data files, what each asset
// refers to, and how large it is. Everything is derived from a seed, so the same parameters give
// the same world byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "assets/boot_ids.hpp"

namespace pak::worldgen {

// The three data files of a world, in the order they are written.
enum class DatKind : std::uint8_t { Portal = 0, Cell = 1, Local = 2 };
inline constexpr DatKind kAllDats[] = {DatKind::Portal, DatKind::Cell, DatKind::Local};

// "eor/portal", "eor/cell", "eor/local".
std::string_view namespace_label(DatKind kind);
// "client_portal.dat", "client_cell_1.dat", "client_local_English.dat".
std::string_view dat_file_name(DatKind kind);

enum class Preset : std::uint8_t { Demo, Large };
// "demo" or "large"; nullopt for any other name.
std::optional<Preset> parse_preset(std::string_view name);
std::string_view preset_name(Preset preset);

// The knobs of a world. The presets fill them; tests may shrink them further.
struct WorldParams {
  std::uint64_t seed = 1;
  std::uint16_t spawn_landblock = kDefaultSpawnLandblock;
  // Landblocks with files: the square of this radius around the spawn landblock (or the whole
  // 256 x 256 map), plus the 2 x 2 squares in the four corners of the map.
  std::uint32_t region_radius = 4;
  bool full_map = false;
  std::uint32_t env_cells_min = 2, env_cells_max = 10;  // per landblock
  std::uint32_t env_cell_bytes_min = 96, env_cell_bytes_max = 1200;
  std::uint32_t objects_max = 12;   // static objects per landblock
  std::uint32_t buildings_max = 3;  // buildings per landblock

  std::uint32_t setups = 300;
  std::uint32_t gfx_objs = 600;
  std::uint32_t surfaces = 800;
  std::uint32_t surface_textures = 400;
  std::uint32_t textures = 900;
  std::uint32_t palettes = 60;
  std::uint32_t portal_other = 150;  // opaque portal files (animations, sounds, environments)
  std::uint32_t local_files = 250;
  // Texture edges are powers of two between these exponents (4 = 16 pixels).
  std::uint32_t texture_edge_log2_min = 3, texture_edge_log2_max = 7;
  std::uint32_t gfx_body_bytes_max = 6000;  // vertex data after a gfx obj's surface list

  // Shares in thousandths.
  std::uint32_t compressed_permille = 40;  // files stored in the retail compressed form
  std::uint32_t broken_permille = 15;      // assets written truncated or left out

  // Millionths of each data file's files whose contents differ from the same world without a
  // patch (a world after a content update): every reference between assets and every damaged file
  // stays as it was, and all other files keep their bytes.
  std::uint32_t patch_per_million = 0;
};

inline constexpr std::uint32_t kPatchWhole = 1'000'000;  // patch_per_million of every file

WorldParams preset_params(Preset preset, std::uint64_t seed);

// Id ranges of the portal asset kinds: the top byte tells the kind.
inline constexpr std::uint32_t kGfxObjBase = 0x01000001;
inline constexpr std::uint32_t kSetupBase = 0x02000001;
inline constexpr std::uint32_t kPaletteBase = 0x04000001;
inline constexpr std::uint32_t kSurfaceTextureBase = 0x05000001;
inline constexpr std::uint32_t kTextureBase = 0x06000001;
inline constexpr std::uint32_t kSurfaceBase = 0x08000001;

// How a file is damaged, if at all: truncated files are written cut short, missing ones are
// referred to but never written.
enum class Damage : std::uint8_t { None, Truncated, Missing };

// How a gfx obj's surface count is packed: 1, 2 or 4 bytes.
enum class CountForm : std::uint8_t { OneByte, TwoBytes, FourBytes };

struct SetupPlan {
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> parts;
  std::uint32_t placements = 1;
  Damage damage = Damage::None;
};

struct GfxObjPlan {
  CountForm count_form = CountForm::OneByte;
  std::vector<std::uint32_t> surfaces;
  std::uint32_t body_bytes = 0;
  Damage damage = Damage::None;
};

struct SurfacePlan {
  std::uint32_t surface_type = 0;     // textured when bits 1 or 2 are set
  std::uint32_t surface_texture = 0;  // textured only
  std::uint32_t palette = 0;          // textured only; 0 = none
  std::uint32_t color = 0;            // coloured only
  Damage damage = Damage::None;
};

struct SurfaceTexturePlan {
  std::vector<std::uint32_t> textures;  // the last one is the one drawn with
  Damage damage = Damage::None;
};

struct TexturePlan {
  std::uint32_t format = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t data_bytes = 0;
  std::optional<std::uint32_t> default_palette;  // formats 41 and 101 only
  Damage damage = Damage::None;
};

struct PortalPlan {
  std::uint32_t num_stabs = 0;
};

struct BuildingPlan {
  std::uint32_t model_id = 0;
  std::vector<PortalPlan> portals;
};

struct LandblockPlan {
  std::uint16_t landblock = 0;
  std::vector<std::uint32_t> objects;  // model ids (setups, a few bare gfx objs)
  std::vector<BuildingPlan> buildings;
  std::uint32_t env_cells = 0;
  bool restriction_table = false;
  Damage info_damage = Damage::None;  // of the landblock info file
};

// Setups placed on the spawn landblock that exercise the walk's corner cases.
struct Features {
  std::vector<std::uint32_t> chain;        // each setup's first part is the next one; longer than
                                           // the walk's depth limit
  std::uint32_t cycle_a = 0, cycle_b = 0;  // parts of each other
  std::uint32_t self_ref = 0;              // lists itself among its parts
  std::uint32_t truncated_setup = 0;       // written cut short
  std::uint32_t truncated_only_part = 0;   // a gfx obj used by nothing but the truncated setup
  std::uint32_t missing_part = 0;          // a part id with no file
  std::uint32_t wide_counts = 0;           // setup whose parts use the 2- and 4-byte counts
};

class Rng;

class World {
 public:
  explicit World(const WorldParams& params);

  const WorldParams& params() const { return params_; }
  const Features& features() const { return features_; }

  // Every file id written to a data file, ascending.
  const std::vector<std::uint32_t>& file_ids(DatKind kind) const {
    return ids_[static_cast<int>(kind)];
  }
  // The landblocks with files, ascending by id.
  const std::vector<LandblockPlan>& landblocks() const { return landblocks_; }
  const LandblockPlan* find_landblock(std::uint16_t landblock) const;

  const SetupPlan& setup(std::uint32_t id) const { return setups_[id - kSetupBase]; }
  const GfxObjPlan& gfx_obj(std::uint32_t id) const { return gfx_[id - kGfxObjBase]; }
  const SurfacePlan& surface(std::uint32_t id) const { return surfaces_[id - kSurfaceBase]; }
  const SurfaceTexturePlan& surface_texture(std::uint32_t id) const {
    return surface_textures_[id - kSurfaceTextureBase];
  }
  const TexturePlan& texture(std::uint32_t id) const { return textures_[id - kTextureBase]; }

  // Whether the file is stored in the retail compressed form.
  bool stored_compressed(DatKind kind, std::uint32_t id) const;

  // The contents of one file (as written: truncated files come out short). `out` is replaced.
  void file_contents(DatKind kind, std::uint32_t id, std::vector<std::uint8_t>& out) const;

  // The files whose contents the patch changed, ascending: the share `patch_per_million` of the
  // data file's files (rounded to the nearest whole file), chosen by a hash of seed and id among
  // the files a patch can change without touching a reference (damaged files and landblock infos
  // without objects are left alone).
  const std::vector<std::uint32_t>& patched_ids(DatKind kind) const {
    return patched_[static_cast<int>(kind)];
  }
  bool patched(DatKind kind, std::uint32_t id) const;

 private:
  // Plans every portal asset through one planner per kind, which fills item `index` from `r`.
  void plan_portal();
  void plan_texture(std::uint32_t index, Rng& r);
  void plan_surface_texture(std::uint32_t index, Rng& r);
  void plan_surface(std::uint32_t index, Rng& r);
  void plan_gfx_obj(std::uint32_t index, Rng& r);
  void plan_setup(std::uint32_t index, Rng& r);
  void plan_features();
  void plan_landblocks();
  void collect_ids();
  void choose_patched();
  bool patchable(DatKind kind, std::uint32_t id) const;
  // The seed the bytes of a file are drawn from: the world's, or for a patched file another one.
  std::uint64_t body_seed(DatKind kind, std::uint32_t id) const;
  Damage damage_for(std::uint64_t salt, std::uint32_t index, bool allow_missing) const;

  // The writers of file contents: one per portal kind (chosen by portal_contents), and one
  // per data file.
  void portal_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void setup_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void gfx_obj_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void surface_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void surface_texture_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void texture_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void palette_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void fixed_portal_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void opaque_portal_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void opaque_bytes(std::uint32_t id, std::uint64_t seed, std::vector<std::uint8_t>& out) const;
  void cell_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;
  void local_contents(std::uint32_t id, std::vector<std::uint8_t>& out) const;

  WorldParams params_;
  Features features_;
  std::vector<SetupPlan> setups_;
  std::vector<GfxObjPlan> gfx_;
  std::vector<SurfacePlan> surfaces_;
  std::vector<SurfaceTexturePlan> surface_textures_;
  std::vector<TexturePlan> textures_;
  std::vector<LandblockPlan> landblocks_;
  std::vector<std::int32_t> landblock_index_;  // by landblock id, -1 when absent
  std::vector<std::uint32_t> ids_[3];
  std::vector<std::uint32_t> patched_[3];  // by DatKind, ascending
  std::vector<std::uint8_t> pool_;         // random bytes from which opaque data is cut
};

// A small deterministic generator (splitmix64): the same seed gives the same sequence on every
// platform, which std::mt19937 with the standard distributions does not promise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // The generator for item `index` of stream `salt` under `seed`: independent of the order in
  // which items are generated.
  static Rng keyed(std::uint64_t seed, std::uint64_t salt, std::uint64_t index);

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi] (hi >= lo).
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) {
    return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
  }
  bool chance_permille(std::uint32_t permille) { return next() % 1000 < permille; }
  float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24); }

 private:
  std::uint64_t state_;
};

}  // namespace pak::worldgen
