// Work split over two threads: every index is checked exactly once, small ranges stay on the
// calling thread, and a large one has its second half checked on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "common/split_in_two.hpp"

namespace pak {
namespace {

TEST(SplitInTwo, ChecksEveryIndexOnceAndSplitsOnlyLargeRanges) {
  struct Case {
    std::size_t n;
    bool split;
  };
  for (const Case c :
       {Case{0, false}, Case{1, false}, Case{511, false}, Case{512, true}, Case{100'001, true}}) {
    SCOPED_TRACE(c.n);
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<int> calls{0}, other_thread{0};
    const auto caller = std::this_thread::get_id();
    split_in_two(c.n, [&](std::size_t begin, std::size_t end) {
      ++calls;
      if (std::this_thread::get_id() != caller) ++other_thread;
      for (std::size_t k = begin; k < end; ++k) ++seen[k];
    });
    for (std::size_t k = 0; k < c.n; ++k) ASSERT_EQ(seen[k].load(), 1) << "index " << k;
    EXPECT_EQ(calls.load(), c.split ? 2 : 1);
    EXPECT_EQ(other_thread.load(), c.split ? 1 : 0);
  }
}

}  // namespace
}  // namespace pak
