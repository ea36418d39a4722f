// Entry point of the pak-slicer command.
#include <csignal>
#include <cstdlib>

#include "cli/cli.hpp"
#include "store/output_folder.hpp"

int main(int argc, char** argv) {
  // Over a file-size limit a write then fails with EFBIG and takes the normal error path,
  // instead of the process being killed silently.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = pak::run_pak_slicer(argc, argv);
  // A bake that published with an upload list has reported its success (its output flushed):
  // the folder's unlisted mark goes as its last step, and the process ends at once, with no other
  // system call (exit handlers, library clean-ups) between the two that a kill could interrupt.
  if (status == 0 && pak::clear_unlisted_mark()) std::_Exit(0);
  return status;
}
