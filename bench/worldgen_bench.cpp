// Writing the large sample world, against writing the same number of bytes plainly: the
// generator's cost above the floor set by the file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "worldgen/world_writer.hpp"

namespace {

using namespace pak::worldgen;

std::filesystem::path bench_dir() {
  const char* dir = std::getenv("PAK_BENCH_DIR");
  return std::filesystem::path(dir ? dir : "/tmp") / "pak-worldgen-bench";
}

// Bytes of the last generated world's data files; the plain writer writes as many.
std::uint64_t g_world_bytes = 0;

void remove_outputs() {
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  ::sync();
}

void BM_WriteLargeWorld(benchmark::State& state) {
  const World world(preset_params(Preset::Large, 1));
  WorldWriteSummary last;
  for (auto _ : state) {
    state.PauseTiming();
    remove_outputs();
    state.ResumeTiming();
    auto s = write_world(world, bench_dir(), {});
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    last = *s;
  }
  g_world_bytes = last.dat_bytes();
  state.counters["files"] = static_cast<double>(last.files());
  state.counters["dat_bytes"] = static_cast<double>(last.dat_bytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * last.dat_bytes()));
}
BENCHMARK(BM_WriteLargeWorld)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Three files of the same total size written in 4 MiB pieces from one buffer.
void BM_WritePlainBytes(benchmark::State& state) {
  const std::uint64_t total = g_world_bytes ? g_world_bytes : 2'341'314'048ull;
  std::vector<std::uint8_t> buf(4u << 20, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    remove_outputs();
    std::filesystem::create_directories(bench_dir());
    state.ResumeTiming();
    for (int f = 0; f < 3; ++f) {
      const auto path = bench_dir() / ("plain" + std::to_string(f));
      const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) {
        state.SkipWithError("cannot create the plain output file");
        return;
      }
      for (std::uint64_t done = 0; done < total / 3;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total / 3 - done));
        const ssize_t w = ::write(fd, buf.data(), n);
        if (w <= 0) break;
        done += static_cast<std::uint64_t>(w);
      }
      ::close(fd);
    }
  }
  state.counters["bytes"] = static_cast<double>(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_WritePlainBytes)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
