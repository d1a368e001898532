// The sound module: device open and set-up, whole-buffer record and play,
// drain, and the loopback self-test.
#include "libodo.h"

#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "sound_backend.h"

namespace lanav::odo {
namespace {

// Descriptors handed out by adopt(); any other descriptor is an OSS device.
std::map<int, std::unique_ptr<SoundBackend>>& adopted() {
  static std::map<int, std::unique_ptr<SoundBackend>> table;
  return table;
}

SoundBackend* backend_of(int fd) {
  auto& table = adopted();
  auto it = table.find(fd);
  return it == table.end() ? nullptr : it->second.get();
}

ssize_t device_read(int fd, void* buf, std::size_t size) {
  if (SoundBackend* b = backend_of(fd)) return b->read(buf, size);
  return ::read(fd, buf, size);
}

ssize_t device_write(int fd, const void* buf, std::size_t size) {
  if (SoundBackend* b = backend_of(fd)) return b->write(buf, size);
  return ::write(fd, buf, size);
}

// errno values that mean "there is no OSS device at this path", as opposed to
// one that exists but cannot be had (busy, no permission).
bool no_oss_device(int err) {
  return err == ENOENT || err == ENODEV || err == ENXIO;
}

}  // namespace

int device_request(int fd, unsigned long req, void* arg) {
  if (SoundBackend* b = backend_of(fd)) return b->request(req, arg);
  return arg ? ::ioctl(fd, req, arg) : ::ioctl(fd, req, 0);
}

int adopt(std::unique_ptr<SoundBackend> backend) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  adopted()[fd] = std::move(backend);
  return fd;
}

void configure(int fd) {
  int value = AFMT_U8;
  if (device_request(fd, SOUND_PCM_WRITE_BITS, &value) == -1)
    std::perror("SOUND_PCM_WRITE_BITS ioctl failed");
  if (value != AFMT_U8) std::perror("unable to set sample size");

  value = 1;
  if (device_request(fd, SOUND_PCM_WRITE_CHANNELS, &value) == -1)
    std::perror("SOUND_PCM_WRITE_CHANNELS ioctl failed");
  if (value != 1) std::perror("unable to set number of channels");

  value = kOdoRate;
  if (device_request(fd, SOUND_PCM_WRITE_RATE, &value) == -1)
    std::perror("SOUND_PCM_WRITE_WRITE ioctl failed");
}

}  // namespace lanav::odo

using namespace lanav::odo;

int QX_ODO_initialize(const char* path) {
  return odo_initialize(path, nullptr);
}

int odo_initialize(const char* path, const OdoQueue* queue) {
  // A busy OSS device fails the open at once (EBUSY), as it should.
  int fd = ::open(path, O_RDWR);
  if (fd < 0 && no_oss_device(errno)) {
    if (auto alsa = open_alsa_default()) fd = adopt(std::move(alsa));
  }
  if (fd < 0) {
    char message[128];
    std::snprintf(message, sizeof message, "open of %s failed", path);
    std::perror(message);
    std::exit(1);
  }
  if (queue != nullptr) {
    int shift = 0;
    while ((2 << shift) <= queue->fragment_bytes) ++shift;
    int value = (std::min(queue->fragments, 0x7fff) << 16) | shift;
    if (device_request(fd, SNDCTL_DSP_SETFRAGMENT, &value) == -1)
      std::perror("SNDCTL_DSP_SETFRAGMENT ioctl failed");
  }
  configure(fd);
  return fd;
}

int odo_read(int fd, uchar* buf, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(device_read(fd, buf, static_cast<std::size_t>(size)));
}

void odo_report_short_read(int fd, int count) {
  int err = errno;
  std::printf("fd = %d, status = %d, and errno = %d\n", fd, count, err);
  std::fflush(stdout);
  errno = err;
  std::perror("read wrong number of bytes");
}

int QX_ODO_record(int fd, uchar* buf, int size) {
  int count = odo_read(fd, buf, size);
  if (count != size) odo_report_short_read(fd, count);
  return count;
}

int QX_ODO_play(int fd, const uchar* buf, int size) {
  int count = odo_write(fd, buf, size);
  if (count != size) std::perror("wrote wrong number of bytes");
  return count;
}

int odo_write(int fd, const uchar* buf, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(device_write(fd, buf, static_cast<std::size_t>(size)));
}

int QX_ODO_sync(int fd) {
  if (odo_drain(fd) == -1) {
    std::perror("SOUND_PCM_SYNC ioctl failed");
    return -1;
  }
  return 0;
}

int odo_drain(int fd) {
  return device_request(fd, SNDCTL_DSP_SYNC, nullptr) == -1 ? -1 : 0;
}

int odo_recorded(int fd) {
  audio_buf_info space{};
  return device_request(fd, SNDCTL_DSP_GETISPACE, &space) == -1 ? -1 : space.bytes;
}

int odo_play_state(int fd, OdoPlayState* state) {
  audio_buf_info space{};
  int committed = 0;
  if (device_request(fd, SNDCTL_DSP_GETOSPACE, &space) == -1) return -1;
  // An OSS device that ran dry refuses to tell its delay (EPIPE): nothing
  // is left to play.
  if (device_request(fd, SNDCTL_DSP_GETODELAY, &committed) == -1) committed = 0;
  state->room = space.bytes;
  state->queued = std::max(space.fragstotal * space.fragsize - space.bytes, 0);
  state->fragment = space.fragsize;
  // A device plays whole fragments; a part of one that it holds back waits
  // for the rest or for a drain.
  state->playing = std::max(committed, 0);
  state->dry = committed <= 0;
  return 0;
}

OdoBuffer odo_allocate(int size) {
  OdoBuffer buf(static_cast<uchar*>(std::malloc(static_cast<std::size_t>(size))));
  if (!buf) {
    std::printf("malloc fail: sizeof (buf) = %d\n", size);
    std::exit(1);
  }
  return buf;
}

void odo_test_main() {
  constexpr int kSize = 3 * kOdoRate;  // 48000 bytes, three seconds
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char path[64] = "/dev/dsp";
  OdoBuffer buf = odo_allocate(kSize);
  int fd = QX_ODO_initialize(path);
  for (;;) {
    std::printf("Speak to the Microphone:");
    std::fflush(stdout);
    std::printf("Record size is %d\n", QX_ODO_record(fd, buf.get(), kSize));
    std::printf("You said:");
    std::fflush(stdout);
    std::printf("Play size is %d\n", QX_ODO_play(fd, buf.get(), kSize));
    QX_ODO_sync(fd);
  }
}
