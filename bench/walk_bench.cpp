// Files visited per second by the model dependency walk over a synthetic portal graph: setups
// with parts, gfx objs with surfaces, surface textures and textures, with sharing between them.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "assets/walk.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

class MemorySource : public ResourceSource {
 public:
  std::unordered_map<std::uint32_t, Bytes> files;
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    auto it = files.find(key.file_id);
    if (key.ns != kPortalLabel || it == files.end())
      return std::unexpected(DatError::not_found(key.file_id));
    return it->second;
  }
};

struct Graph {
  MemorySource source;
  std::vector<std::uint32_t> roots;
};

// `scale` setups, each with 4 gfx obj parts (one shared with the next setup) and a nested
// sub-setup; each gfx obj has 3 surfaces (one shared, one coloured), each textured surface a
// surface texture with 2 textures (the last followed).
Graph build_graph(std::uint32_t scale) {
  Graph g;
  auto& files = g.source.files;
  std::uint32_t next_gfx = 0x01000000, next_surface = 0x08000000, next_st = 0x05000000,
                next_tex = 0x06000000;
  const std::uint32_t shared_surface = 0x08FFFFFF;
  files[shared_surface] = encode_surface(Surface{0x0, {}, 0xFFFFFFFF, 0, 0, 0});
  auto make_gfx = [&]() {
    const auto gfx = next_gfx++;
    std::vector<std::uint32_t> surfaces = {shared_surface};
    for (int s = 0; s < 2; ++s) {
      const auto sid = next_surface++;
      if (s == 1) {
        files[sid] = encode_surface(Surface{0x0, {}, 0x00FF00FF, 0, 0, 0});
      } else {
        const auto st = next_st++;
        files[sid] =
            encode_surface(Surface{0x2, TextureRefs{st, 0x04000000 + (sid & 0xFF)}, {}, 0, 0, 0});
        const auto t1 = next_tex++, t2 = next_tex++;
        files[st] = encode_surface_texture(SurfaceTexture{st, 0, 0, {t1, t2}});
        for (auto t : {t1, t2})
          files[t] = encode_texture(Texture{t, 0, 8, 8, 41, Bytes(64, 0x5A), 0x04001000});
      }
      surfaces.push_back(sid);
    }
    files[gfx] = encode_gfx_obj_surfaces(surfaces);
    return gfx;
  };
  std::vector<std::uint32_t> gfx_ids;
  for (std::uint32_t i = 0; i < scale * 3; ++i) gfx_ids.push_back(make_gfx());
  for (std::uint32_t i = 0; i < scale; ++i) {
    SetupModel sub;
    sub.id = 0x02800000 + i;
    sub.parts = {gfx_ids[i * 3 + 2]};
    files[sub.id] = encode_setup_model(sub);
    SetupModel top;
    top.id = 0x02000000 + i;
    top.parts = {gfx_ids[i * 3], gfx_ids[i * 3 + 1], gfx_ids[((i + 1) % scale) * 3], sub.id};
    files[top.id] = encode_setup_model(top);
    g.roots.push_back(top.id);
  }
  return g;
}

void BM_WalkModelGraph(benchmark::State& state) {
  const auto graph = build_graph(static_cast<std::uint32_t>(state.range(0)));
  std::size_t visited = 0;
  for (auto _ : state) {
    KeepSet keep;
    for (auto root : graph.roots) walk_model(graph.source, root, keep, 0);
    visited = keep.size();
    benchmark::DoNotOptimize(visited);
  }
  state.counters["portal_files"] = static_cast<double>(graph.source.files.size());
  state.counters["ids_kept"] = static_cast<double>(visited);
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(visited) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkModelGraph)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pak
