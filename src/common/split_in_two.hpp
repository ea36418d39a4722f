// Read-only checks of many independent names, split over two threads.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>

namespace pak {

// Runs `check(begin, end)` over [0, n) in two halves, the second on a thread of its own, and
// returns once both are done. For checks that cost one system call per name and change nothing
// (a re-run looking at a million shards or links): a second core halves their time. `check` must
// be safe to run on two disjoint ranges at once and must not throw. Small ranges, and a system
// that has no thread to give, run whole on the calling thread.
template <class Check>
void split_in_two(std::size_t n, Check&& check) {
  constexpr std::size_t kWorthASecondThread = 512;
  if (n < kWorthASecondThread) {
    check(std::size_t{0}, n);
    return;
  }
  const std::size_t mid = n / 2;
  std::thread second;
  try {
    second = std::thread([&] { check(mid, n); });
  } catch (const std::exception&) {
    check(std::size_t{0}, n);
    return;
  }
  check(std::size_t{0}, mid);
  second.join();
}

}  // namespace pak
