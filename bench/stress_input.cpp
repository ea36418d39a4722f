// Writes one of the stress inputs for measuring a whole bake by hand:
//   stress_input labels N PATH          archive: the spawn world and N more labels
//   stress_input shared-frame N SIZE PATH   archive: N entries sharing one frame of SIZE bytes
//   stress_input shared-chain N SIZE PATH   DAT: N compressed entries sharing one chain
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "encode/stress_inputs.hpp"

namespace {

int write(const char* path, const pak::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "stress_input: cannot write %s\n", path);
    return 1;
  }
  return 0;
}

std::uint32_t number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "labels" && argc == 4)
    return write(argv[3], pak::label_heavy_archive(number(argv[2])));
  if (kind == "shared-frame" && argc == 5)
    return write(argv[4], pak::shared_frame_archive(number(argv[2]), number(argv[3])));
  if (kind == "shared-chain" && argc == 5) {
    auto r = pak::write_shared_chain_dat(argv[4], number(argv[2]), number(argv[3]), true);
    if (!r) std::fprintf(stderr, "stress_input: %s\n", r.error().to_string().c_str());
    return r ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: stress_input labels N PATH | shared-frame N SIZE PATH | "
               "shared-chain N SIZE PATH\n");
  return 2;
}
