// Costs of the manifest layer at bundle scale: filling and serialising a v1 manifest of a million
// files, encoding a catalog of a million entries, and hashing small files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "manifest/catalog.hpp"
#include "manifest/manifest_v1.hpp"

namespace pak {
namespace {

// Pseudo-digests are enough here: the writer's cost does not depend on the digest values.
Sha256Digest fake_digest(std::uint64_t i) {
  Sha256Digest d;
  std::uint64_t x = i;
  for (std::size_t k = 0; k < d.size(); k += 8) {
    // splitmix64
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int b = 0; b < 8; ++b) d[k + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return d;
}

struct FileRef {
  int label;
  std::uint32_t id;
};

// A million files over three labels, in the order a bundle walk yields them.
std::vector<FileRef> bundle_files(std::size_t n) {
  std::vector<FileRef> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    files.push_back({static_cast<int>(i * 3 / n), 0x01000000u + static_cast<std::uint32_t>(i)});
  return files;
}

const char* const kLabels[] = {"eor/cell", "eor/local", "eor/portal"};

void fill(ShardMap& map, const std::vector<FileRef>& files) {
  ShardMap::Label labels[3] = {map.add_label(kLabels[0]), map.add_label(kLabels[1]),
                               map.add_label(kLabels[2])};
  map.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    map.add_shard(labels[files[i].label], files[i].id, fake_digest(i), 1000 + i % 50000);
}

// Filling the compact map and putting it in key order (the first read sorts it).
void BM_ShardMapFillAndSort(benchmark::State& state) {
  auto files = bundle_files(static_cast<std::size_t>(state.range(0)));
  if (state.range(1) != 0) std::shuffle(files.begin(), files.end(), std::mt19937(7));
  for (auto _ : state) {
    ShardMap map;
    fill(map, files);
    benchmark::DoNotOptimize(map.sorted().data());
  }
  state.SetLabel(state.range(1) != 0 ? "shuffled" : "bundle order");
  state.counters["slot_bytes"] = sizeof(ShardMap::Slot);
}
BENCHMARK(BM_ShardMapFillAndSort)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_ManifestV1ToJson(benchmark::State& state) {
  Manifest m;
  m.generated_at = "2024-01-01T00:00:00Z";
  m.boot_pack.sha256 = std::string(64, 'a');
  fill(m.shards, bundle_files(static_cast<std::size_t>(state.range(0))));
  benchmark::DoNotOptimize(m.shards.sorted().data());
  std::size_t bytes = 0, capacity = 0;
  for (auto _ : state) {
    std::string doc = m.to_json();
    bytes = doc.size();
    capacity = doc.capacity();
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
  // Unused room left by the single up-front reservation (a regrowth would show as ~doc_MB).
  state.counters["slack_KB"] = static_cast<double>(capacity - bytes) / 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ManifestV1ToJson)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Accepts and discards everything, so only encoding and checksum are measured.
class NullSink : public ByteSink {
 public:
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    total += data.size();
    return data.size();
  }
  std::size_t total = 0;
};

void BM_CatalogWrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<CatalogEntry> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Sha256Digest d = fake_digest(i);
    // Ids with gaps and sizes of a few KiB, handed in reverse so the constructor sorts.
    entries.push_back({digest_prefix(d), 1000 + (i * 7919) % 200000,
                       0x0E000000u + static_cast<std::uint32_t>((n - i) * 3)});
  }
  const NamespaceCatalog cat("eor/portal", 0, std::move(entries));
  NullSink sink;
  for (auto _ : state) {
    sink.total = 0;
    if (!cat.write_to(sink)) state.SkipWithError("write_to failed");
  }
  state.counters["file_MB"] = static_cast<double>(sink.total) / 1e6;
}
BENCHMARK(BM_CatalogWrite)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Sha256Small(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  Sha256 hasher;
  for (auto _ : state) benchmark::DoNotOptimize(hasher.digest(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Small)->Arg(2048);

}  // namespace
}  // namespace pak
