// Entry point of pak-worldgen.
#include <csignal>

#include "worldgen/worldgen_cli.hpp"

int main(int argc, char** argv) {
  // Over a file-size limit a write then fails with EFBIG and takes the normal error path.
  std::signal(SIGXFSZ, SIG_IGN);
  return pak::worldgen::run_worldgen(argc, argv);
}
