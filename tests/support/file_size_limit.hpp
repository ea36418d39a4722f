// Runs a piece of a test under a file-size limit, with SIGXFSZ ignored so that writes past the
// limit fail with EFBIG instead of killing the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace pak::test {

template <class Body>
void with_file_size_limit(rlim_t bytes, Body body) {
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lower = old;
  lower.rlim_cur = bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  body();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
}

}  // namespace pak::test
