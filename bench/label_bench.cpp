// Label lookups with many namespace labels (an archive may hold any number): building the
// bundle, finding files in it, registering labels in the schema-1 shard map, and selecting the
// boot pack of a bundle with 200,000 labels besides its world. Each costs constant or
// logarithmic time per lookup, so these scale linearly (or n log n) with the label count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "bake/boot_pack.hpp"
#include "bake/bundle.hpp"
#include "bake/input.hpp"
#include "encode/stress_inputs.hpp"
#include "manifest/manifest_v1.hpp"

namespace pak {
namespace {

std::vector<std::string> labels_of(std::size_t n) {
  std::vector<std::string> labels;
  labels.reserve(n);
  // Scattered, so that neither insertion order nor lookup order follows the sorted order.
  for (std::size_t k = 0; k < n; ++k) labels.push_back(fmt::format("data/{:07}", k * 7919 % n));
  return labels;
}

void BM_BundleBuild(benchmark::State& state) {
  const auto labels = labels_of(static_cast<std::size_t>(state.range(0)));
  std::vector<ResourceNamespace> ns;
  for (const auto& l : labels) ns.push_back(*ResourceNamespace::make(l));
  const Bytes data{1, 2, 3};
  for (auto _ : state) {
    BundleMap::Builder b;
    for (std::uint32_t round = 0; round < 2; ++round)
      for (const auto& n : ns)
        if (!b.add(n, round, data)) state.SkipWithError("out of memory");
    benchmark::DoNotOptimize(std::move(b).finish());
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_BundleBuild)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_BundleFind(benchmark::State& state) {
  const auto labels = labels_of(static_cast<std::size_t>(state.range(0)));
  BundleMap::Builder b;
  for (const auto& l : labels)
    if (!b.add(*ResourceNamespace::make(l), 1, Bytes{1})) state.SkipWithError("out of memory");
  const BundleMap m = std::move(b).finish();
  for (auto _ : state)
    for (const auto& l : labels) benchmark::DoNotOptimize(m.find(l, 1));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BundleFind)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ShardMapAddLabel(benchmark::State& state) {
  const auto labels = labels_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ShardMap map;
    for (std::uint32_t round = 0; round < 2; ++round)
      for (const auto& l : labels) benchmark::DoNotOptimize(map.add_label(l));
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_ShardMapAddLabel)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The boot pack's selection over a bundle loaded from an archive with the world around the
// spawn (900 setup models) and `range(0)` more labels.
void BM_BootKeepSet(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("label_bench_{}_{}.qfa", ::getpid(), state.range(0));
  {
    const Bytes archive = label_heavy_archive(static_cast<std::uint32_t>(state.range(0)));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
  }
  PakSlicerOptions options;
  options.input = path;
  auto input = read_input_bundle(options);
  std::filesystem::remove(path);
  if (!input) {
    state.SkipWithError(input.error().render().c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(compute_boot_keep_set(input->bundle, 0xA9B4).value().size());
  state.counters["labels"] = static_cast<double>(input->bundle.labels().size());
}
BENCHMARK(BM_BootKeepSet)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pak
