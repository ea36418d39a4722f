// Archive throughput: writing and reading back 10,000 files of mixed sizes, and loading an
// archive of many small entries whole versus one keyed lookup per entry.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "archive/qfa_reader.hpp"
#include "archive/qfa_writer.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

// Returns one per-process folder, created on first call and shared by every benchmark here; the
// atexit callback rebuilds the same path from the pid because a callback passed to std::atexit
// cannot capture `d`.
fs::path scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pak-archive-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() /
                     ("pak-archive-bench-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

struct Mixed {
  // Pairs of file id and contents, in the order they are written and read back.
  std::vector<std::pair<std::uint32_t, Bytes>> files;
  // Sum of all content sizes, used as the bytes processed per iteration.
  std::uint64_t total = 0;
};

// 10,000 files from 16 B to 64 KiB, half text-like (compressible) and half random.
const Mixed& mixed_files() {
  static const Mixed m = [] {
    Mixed out;
    // Fixed seed, so every run benchmarks identical contents.
    std::mt19937 rng(42);
    static constexpr std::string_view kWords[] = {"portal ",  "cell ",  "surface ",  "texture ",
                                                  "palette ", "setup ", "landblock "};
    for (std::uint32_t i = 0; i < 10000; ++i) {
      // Sizes are powers of two: 16 shifted by 0 to 12, so from 16 B up to 16 << 12 = 65,536 B.
      const std::size_t size = std::size_t{16} << (rng() % 13);
      Bytes b;
      b.reserve(size);
      if (i % 2 == 0) {
        // Appends whole words until full, but the inner check stops mid-word, so the buffer ends
        // at exactly `size` bytes.
        while (b.size() < size) {
          for (char c : kWords[rng() % std::size(kWords)])
            if (b.size() < size) b.push_back(static_cast<std::uint8_t>(c));
        }
      } else {
        for (std::size_t k = 0; k < size; ++k) b.push_back(static_cast<std::uint8_t>(rng()));
      }
      out.total += b.size();
      // Ids are consecutive, so each id is distinct and `id % 3` spreads them over the two
      // namespaces.
      out.files.emplace_back(0x06000000 + i, std::move(b));
    }
    return out;
  }();
  return m;
}

void write_mixed(const fs::path& path) {
  auto w = QfaStreamWriter::create(path);
  if (!w) std::abort();
  for (const auto& [id, data] : mixed_files().files)
    if (!w->add(id % 3 == 0 ? "eor/cell" : "eor/portal", id, 0, data)) std::abort();
  // `finish` is called on an rvalue, so the writer is consumed and must not be used afterwards.
  if (!std::move(*w).finish()) std::abort();
}

void BM_WriteMixed(benchmark::State& state) {
  const auto& m = mixed_files();
  const fs::path path = scratch_dir() / "mixed.qfa";
  // Each iteration rewrites the same path, so `archive_MB` below reports the size of the last
  // archive written.
  for (auto _ : state) write_mixed(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.total));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_WriteMixed)->Unit(benchmark::kMillisecond);

void BM_ReadMixedByKey(benchmark::State& state) {
  const auto& m = mixed_files();
  // A separate file, so this benchmark reads its own archive whether or not BM_WriteMixed ran.
  const fs::path path = scratch_dir() / "mixed-read.qfa";
  write_mixed(path);
  auto r = QfaReader::open(path);
  if (!r) std::abort();
  for (auto _ : state) {
    for (const auto& [id, data] : m.files) {
      auto got = r->get_file_in_namespace(id % 3 == 0 ? "eor/cell" : "eor/portal", id);
      // A missing entry or a size mismatch aborts, so a broken reader cannot report a fast time.
      if (!got || got->size() != data.size()) std::abort();
      benchmark::DoNotOptimize(got->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.total));
}
BENCHMARK(BM_ReadMixedByKey)->Unit(benchmark::kMillisecond);

// An archive of `count` small entries (16 to 80 bytes, stored raw) over three namespaces.
const fs::path& small_archive(std::uint32_t count) {
  // Archives are cached by entry count, so BM_LoadAllWhole and BM_LoadByKeys with the same count
  // share one file; std::map keeps returned references valid across later insertions.
  static std::map<std::uint32_t, fs::path> built;
  auto it = built.find(count);
  if (it != built.end()) return it->second;
  const fs::path path = scratch_dir() / ("small-" + std::to_string(count) + ".qfa");
  auto w = QfaStreamWriter::create(path);
  if (!w) std::abort();
  std::mt19937 rng(7);
  static constexpr const char* kNs[] = {"eor/cell", "eor/local", "eor/portal"};
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each entry is 16 + (0..64) bytes, so 16 to 80 bytes of random data.
    Bytes b(16 + rng() % 65);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Namespaces rotate with `i` and ids are `i * 7 + 1`; for example, i = 4 gives "eor/local"
    // with id 29.
    if (!w->add(kNs[i % 3], i * 7 + 1, 0, std::move(b))) std::abort();
  }
  if (!std::move(*w).finish()) std::abort();
  return built.emplace(count, path).first->second;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes; it is the peak of the
  // whole process, including earlier benchmarks.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_LoadAllWhole(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const fs::path& path = small_archive(count);
  for (auto _ : state) {
    auto r = QfaReader::open(path);
    if (!r) std::abort();
    std::uint64_t bytes = 0;
    auto done = r->load_all([&](const QfaEntry&, const ResourceNamespace&, Bytes&& data) {
      // Summing the sizes, then passing the sum to DoNotOptimize, keeps the load's work from being
      // optimised away.
      bytes += data.size();
      return DatResult<void>{};
    });
    if (!done) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
// Each iteration reopens and loads a large archive, so the iteration counts are fixed small.
BENCHMARK(BM_LoadAllWhole)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same load as one positioned-read binary search per entry.
void BM_LoadByKeys(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const fs::path& path = small_archive(count);
  for (auto _ : state) {
    auto r = QfaReader::open(path);
    if (!r) std::abort();
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Walks the entries by position rather than by key, then looks each one up again by
      // namespace and id.
      auto e = r->read_entry_at(i);
      if (!e) std::abort();
      if (e->flags & kQfaFlagSkipWholeLoad) continue;
      auto ns = e->namespace_id();
      auto data = r->get_file_in_namespace(ns->as_str(), e->file_id);
      if (!data) std::abort();
      bytes += data->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // The item count includes entries skipped for kQfaFlagSkipWholeLoad.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_LoadByKeys)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pak
