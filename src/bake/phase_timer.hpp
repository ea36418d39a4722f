// The timer of one phase of a bake: its duration as a debug-level record when the phase ends.
#pragma once

#include <chrono>

namespace pak {

// Times the scope it lives in into a debug-level record of the "pak_slicer" target:
// "phase NAME: S.SSS s", then the process's peak memory so far:
// "peak memory after phase NAME: M MB".
class PhaseTimer {
 public:
  explicit PhaseTimer(const char* phase)
      : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer();

 private:
  const char* phase_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace pak
