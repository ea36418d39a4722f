// Writes the seed corpus of every fuzz target, from the project's own format writers, into
// <out>/<target>/<name>: pak_fuzz_seeds <out>
#include <cstdio>
#include <fstream>
#include <string>

#include "encode/sample_records.hpp"
#include "fuzz_support.hpp"
#include "world_model.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, const pak::Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "pak_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

void write_all(const fs::path& dir, const std::vector<pak::Sample>& samples) {
  for (const auto& s : samples) write(dir, s.name, s.bytes);
}

// Asset files of the demo world: a few dozen of each kind that has a fuzz target, as the
// generator writes them (damaged ones included).
void write_world_assets(const fs::path& out) {
  const pak::worldgen::World world(pak::worldgen::preset_params(pak::worldgen::Preset::Demo, 1));
  const std::pair<std::uint8_t, const char*> kinds[] = {{0x01, "gfx_obj"},
                                                        {0x02, "setup_model"},
                                                        {0x05, "surface_texture"},
                                                        {0x06, "texture"},
                                                        {0x08, "surface"}};
  pak::Bytes bytes;
  for (const auto& [top, target] : kinds) {
    int taken = 0;
    for (std::uint32_t id : world.file_ids(pak::worldgen::DatKind::Portal)) {
      if ((id >> 24) != top || taken == 40) continue;
      world.file_contents(pak::worldgen::DatKind::Portal, id, bytes);
      if (bytes.size() > 64 * 1024) continue;  // keep the corpus small and fast
      write(out / target, "world_" + std::to_string(id), bytes);
      ++taken;
    }
  }
  int landblocks = 0;
  for (std::uint32_t id : world.file_ids(pak::worldgen::DatKind::Cell)) {
    if ((id & 0xFFFF) != 0xFFFE || landblocks == 40) continue;
    ++landblocks;
    world.file_contents(pak::worldgen::DatKind::Cell, id, bytes);
    write(out / "landblock", "world_" + std::to_string(id), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pak_fuzz_seeds <output folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  write_all(out / "lrs", pak::sample_lrs_streams());
  write_all(out / "setup_model", pak::sample_setup_models());
  write_all(out / "surface", pak::sample_surfaces());
  write_all(out / "surface_texture", pak::sample_surface_textures());
  write_all(out / "texture", pak::sample_textures());
  write_all(out / "gfx_obj", pak::sample_gfx_objs());
  write_all(out / "landblock", pak::sample_landblock_infos());
  write_all(out / "qfa", pak::sample_archives());
  write_world_assets(out);

  for (std::uint32_t block_size : {64u, 256u}) {
    fs::create_directories(out / "dat");
    const auto path = out / "dat" / ("blocks_" + std::to_string(block_size));
    if (auto r = pak::write_sample_dat(path, block_size); !r) {
      std::fprintf(stderr, "pak_fuzz_seeds: %s\n", r.error().to_string().c_str());
      return 1;
    }
  }

  pak::fuzz::PortalFiles world;
  world.root = pak::kSamplePortalRoot;
  world.files = pak::sample_portal_files();
  write(out / "walk", "world", pak::fuzz::join_portal_files(world));
  world.root = 0x01000002;  // a walk starting at a gfx obj
  write(out / "walk", "from_gfx_obj", pak::fuzz::join_portal_files(world));
  return 0;
}
