// Reading every file of a large DAT (warm page cache), and the retail compressed form's decoder
// and encoder on their own.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "dat/dat_database.hpp"
#include "dat/lrs.hpp"
#include "encode/dat_writer.hpp"
#include "encode/lrs_encoder.hpp"

namespace pak {
namespace {

// The number of files written into each benchmark DAT.
constexpr std::uint32_t kFileCount = 200'000;

// Contents that compress somewhat: runs of a few symbols with repeated phrases.
Bytes make_contents(std::mt19937& rng, std::size_t size) {
  Bytes b(size);
  std::size_t k = 0;
  while (k < size) {
    // Back-references begin only after 64 bytes, and the distance is at most `k`, so `k - dist`
    // never goes below zero.
    if (k >= 64 && rng() % 3 == 0) {
      const std::size_t dist = 1 + rng() % std::min<std::size_t>(k, 4000);
      const std::size_t len = std::min<std::size_t>(4 + rng() % 24, size - k);
      // Copies byte by byte, so a distance shorter than the length repeats a run; with dist 1 and
      // len 10, one byte is repeated ten times.
      for (std::size_t j = 0; j < len; ++j, ++k) b[k] = b[k - dist];
    } else {
      b[k++] = static_cast<std::uint8_t>(rng());
    }
  }
  return b;
}

// Mostly small files, some of tens of kilobytes, a few large ones.
std::size_t pick_size(std::mt19937& rng) {
  const unsigned r = rng() % 1000;
  // About 85% of sizes fall in 16 to 2,063 bytes, 14.5% in 2,048 to 32,047, and 0.5% in 32,768 to
  // 432,767 (thresholds 850 and 995 out of 1,000).
  if (r < 850) return 16 + rng() % 2048;
  if (r < 995) return 2048 + rng() % 30000;
  return 32768 + rng() % 400000;
}

struct BenchDat {
  std::filesystem::path path;
  std::uint64_t content_bytes = 0;
};

// One DAT per block size, written once per process and removed at exit.
const BenchDat& bench_dat(std::uint32_t block_size) {
  // Built once per block size and reused across benchmarks; references into the map stay valid
  // after later insertions.
  static std::map<std::uint32_t, BenchDat> dats;
  auto it = dats.find(block_size);
  if (it != dats.end()) return it->second;
  BenchDat d;
  d.path = std::filesystem::temp_directory_path() / ("pak-dat-bench-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(block_size) + ".dat");
  DatWriterOptions o;
  o.block_size = block_size;
  auto w = DatWriter::create(d.path, o);
  if (!w) std::abort();
  // Seeding with the block size keeps each DAT deterministic across runs.
  std::mt19937 rng(block_size);
  // Files are slices of one 1 MiB pool, so their contents share the pool's repetitions.
  Bytes pool = make_contents(rng, 1 << 20);
  for (std::uint32_t k = 0; k < kFileCount; ++k) {
    const std::size_t size = std::min<std::size_t>(pick_size(rng), pool.size());
    // `start` lies in [0, pool size − size], so each slice stays inside the pool.
    const std::size_t start = rng() % (pool.size() - size + 1);
    std::span<const std::uint8_t> data(pool.data() + start, size);
    // Ids are even and distinct, and every fourth file passes true as the third argument.
    if (!w->add_file(0x01000000u + k * 2, data, k % 4 == 0)) std::abort();
    d.content_bytes += size;
  }
  if (!w->finish()) std::abort();
  // The cleanup is registered once, and it removes every DAT still in the static map at exit.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit([] {
      for (auto& [bs, dat] : dats) std::filesystem::remove(dat.path);
    });
  }
  return dats.emplace(block_size, std::move(d)).first->second;
}

void BM_OpenAndReadEveryFile(benchmark::State& state) {
  const auto& dat = bench_dat(static_cast<std::uint32_t>(state.range(0)));
  DatReadOptions ro;
  ro.window_size = static_cast<std::size_t>(state.range(1));
  // The totals accumulate over all iterations, so they are passed to the counters without
  // multiplying by the iteration count.
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto db = DatDatabase::open(dat.path, ro);
    if (!db) {
      state.SkipWithError(db.error().to_string().c_str());
      return;
    }
    // One output buffer is reused for every entry, so its capacity grows only while it reaches the
    // largest file.
    Bytes out;
    for (const auto& e : db->entries_by_id()) {
      if (!db->read_entry_into(e, out)) {
        state.SkipWithError("read failed");
        return;
      }
      bytes += out.size();
      ++files;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // kIsRate divides the count by elapsed time, reporting files per second.
  state.counters["files"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenAndReadEveryFile)
    ->ArgNames({"block", "window"})
    ->Args({256, 1 << 20})
    ->Args({1024, 1 << 20})
    ->Args({1024, 64 << 10})
    ->Args({1024, 8 << 20})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_OpenDirectoryOnly(benchmark::State& state) {
  const auto& dat = bench_dat(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Opens with default options and reads no file, so only opening and loading the directory are
    // timed.
    auto db = DatDatabase::open(dat.path);
    if (!db) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenDirectoryOnly)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

std::vector<Bytes> compressed_set(std::vector<Bytes>* plain = nullptr) {
  // A fixed seed, and compression draws nothing from `rng`, so both benchmarks get the same 400
  // inputs.
  std::mt19937 rng(99);
  std::vector<Bytes> out;
  for (int k = 0; k < 400; ++k) {
    Bytes data = make_contents(rng, pick_size(rng));
    out.push_back(compress_lrs(data));
    if (plain) plain->push_back(std::move(data));
  }
  return out;
}

void BM_DecompressLrs(benchmark::State& state) {
  const auto set = compressed_set();
  Bytes out;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& c : set) {
      // Reuses `out` across inputs, so the steady state does no per-file allocation for the
      // output.
      decompress_lrs_into(c, out);
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecompressLrs);

void BM_CompressLrs(benchmark::State& state) {
  std::vector<Bytes> plain;
  // The compressed result is discarded; only the plain inputs are kept for compressing inside the
  // timed loop.
  compressed_set(&plain);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : plain) {
      auto c = compress_lrs(p);
      benchmark::DoNotOptimize(c.data());
      bytes += p.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CompressLrs);

}  // namespace
}  // namespace pak
