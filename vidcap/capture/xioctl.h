// A driver request that is repeated when a signal interrupts it; 0, or -1
// with errno, as ioctl(). Used by the capture layer's files only.
#pragma once

#include <sys/ioctl.h>

#include <cerrno>

namespace lanav::capture {

inline int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace lanav::capture
