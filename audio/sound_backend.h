// The inside of the sound module: the device behind a descriptor.
//
// The module talks to every device through the four requests of the OSS
// digital audio interface and through whole-buffer reads and writes. An OSS
// device takes them as they are; ALSA's default device emulates them. Tests
// register a backend of their own for faults no real driver shows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace lanav::odo {

class SoundBackend {
 public:
  virtual ~SoundBackend() = default;
  // A request of the OSS digital audio interface with its argument, as
  // ioctl() takes it: SNDCTL_DSP_SETFMT, _CHANNELS, _SPEED, _SETFRAGMENT and
  // _GETBLKSIZE with an int, _GETOSPACE with an audio_buf_info, _GETODELAY
  // with an int, _SYNC with none. -1 with errno on failure.
  virtual int request(unsigned long req, void* arg) = 0;
  virtual ssize_t read(void* buf, std::size_t size) = 0;
  virtual ssize_t write(const void* buf, std::size_t size) = 0;
};

// Hands `backend` a fresh placeholder descriptor and returns it (-1 with
// errno when no descriptor is left). The backend lives until the process ends.
int adopt(std::unique_ptr<SoundBackend> backend);

// Opens ALSA's default device for playing and recording, in the device's
// starting format; nullptr with errno when it cannot be had.
std::unique_ptr<SoundBackend> open_alsa_default();

// Steps after a successful open: sample size, channels and rate, with the
// messages of a refused request.
void configure(int fd);

// A device request on any sound module descriptor.
int device_request(int fd, unsigned long req, void* arg);

}  // namespace lanav::odo
