// The phase timer's record.
#include "bake/phase_timer.hpp"

#include <sys/resource.h>

#include "common/log.hpp"

namespace pak {

PhaseTimer::~PhaseTimer() {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const auto logger = log::get("pak_slicer");
  logger->debug("phase {}: {:.3f} s", phase_, secs);
  // Where the most memory is held: the peak so far, as the kernel counts it.
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    logger->debug("peak memory after phase {}: {} MB", phase_, usage.ru_maxrss / 1024);
}

}  // namespace pak
