// A recording in a plain file put where the OSS sound device would be,
// preloaded into the real audsend (LD_PRELOAD), for a recording that ends
// and a device that fails while recording. ALSA's file plugin shows neither:
// past the end of its input (and after a failed read of it) it reports whole
// reads and leaves the caller's buffer as it was.
//
// Environment:
//   FAKEDSP_RECORDING   the file that an open of /dev/dsp opens instead; the
//                       module then finds no sound device behind it (every
//                       set-up request is refused) and reads the file: what
//                       is left of it, then 0 bytes at its end
//   FAKEDSP_FAIL_AFTER  once this many bytes have been read, every read fails
//                       with ENODEV, as when a USB microphone is pulled out
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int dsp = -1;            // the descriptor that stands for /dev/dsp
long long fail_at = -1;  // bytes before reads fail; -1: never
long long done = 0;      // bytes read from it so far

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int open_as(const char* name, const char* path, int flags, mode_t mode) {
  const auto real = next<int (*)(const char*, int, ...)>(name);
  const char* recording = std::getenv("FAKEDSP_RECORDING");
  if (recording == nullptr || std::strcmp(path, "/dev/dsp") != 0) return real(path, flags, mode);
  const int fd = real(recording, flags, mode);
  if (fd >= 0) {
    dsp = fd;
    const char* limit = std::getenv("FAKEDSP_FAIL_AFTER");
    fail_at = limit != nullptr ? std::atoll(limit) : -1;
    done = 0;
  }
  return fd;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_as("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_as("open64", path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buf, size_t size) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (fd != dsp || fail_at < 0) return real(fd, buf, size);
  if (done >= fail_at) {
    errno = ENODEV;
    return -1;
  }
  const ssize_t n = real(fd, buf, std::min<size_t>(size, static_cast<size_t>(fail_at - done)));
  if (n > 0) done += n;
  return n;
}
