// Raw descriptors for the walk and the reads of an output folder, which hold one descriptor per
// open folder across deep loops: an open that gives -1 with errno set, and a closer.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"

namespace pak {

// The platform layer's open as a raw descriptor the caller closes, or -1 with errno set.
inline int open_raw(int dir, const char* name, int flags) {
  auto fd = open_at(dir, name, flags);
  if (!fd) {
    errno = fd.error().code();
    return -1;
  }
  return fd->release();
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace pak
