// Entry point of the pak-slicer command.
#include <csignal>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  // Over a file-size limit a write then fails with EFBIG and takes the normal error path,
  // instead of the process being killed silently.
  std::signal(SIGXFSZ, SIG_IGN);
  return pak::run_pak_slicer(argc, argv);
}
