// The phase timer's record.
#include "bake/phase_timer.hpp"

#include "common/log.hpp"

namespace pak {

PhaseTimer::~PhaseTimer() {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  log::get("pak_slicer")->debug("phase {}: {:.3f} s", phase_, secs);
}

}  // namespace pak
