// ALSA's default device behind a sound module descriptor.
//
// One playback and one capture stream of the "default" PCM stand for the
// read-write OSS device. The set-up requests are applied to both streams at
// once; a transfer moves a whole buffer in one blocking call; the drain
// request drains the playback stream and readies it for the next buffer.
#include <alsa/asoundlib.h>
#include <linux/soundcard.h>

#include <cerrno>
#include <memory>

#include "sound_backend.h"

namespace lanav::odo {
namespace {

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

// libasound reports its own failures on standard error; the module reports
// what failed in its own words, so those lines are left out.
void quiet(const char*, int, const char*, int, const char*, ...) {}

int fail(int alsa_error) {
  errno = alsa_error < 0 ? -alsa_error : EIO;
  return -1;
}

struct Format {
  int oss;  // AFMT_* code
  snd_pcm_format_t alsa;
};
constexpr Format kFormats[] = {
    {AFMT_U8, SND_PCM_FORMAT_U8},         {AFMT_S8, SND_PCM_FORMAT_S8},
    {AFMT_S16_LE, SND_PCM_FORMAT_S16_LE}, {AFMT_S16_BE, SND_PCM_FORMAT_S16_BE},
    {AFMT_U16_LE, SND_PCM_FORMAT_U16_LE}, {AFMT_U16_BE, SND_PCM_FORMAT_U16_BE},
};

class AlsaDevice final : public SoundBackend {
 public:
  AlsaDevice(Pcm playback, Pcm capture)
      : playback_(std::move(playback)), capture_(std::move(capture)) {}

  // Puts the streams into the device's starting format (as an OSS device
  // starts: unsigned 8-bit, mono, 8000 per second).
  int start() { return apply(format_, channels_, rate_); }

  int request(unsigned long req, int* value) override {
    switch (req) {
      case SNDCTL_DSP_SETFMT: {
        for (const Format& f : kFormats) {
          if (f.oss != *value) continue;
          int rc = apply(f.alsa, channels_, rate_);
          *value = oss_format();
          return rc;
        }
        *value = oss_format();  // an unknown format leaves the current one, as OSS does
        return 0;
      }
      case SNDCTL_DSP_CHANNELS: {
        int rc = *value > 0 ? apply(format_, static_cast<unsigned>(*value), rate_) : fail(-EINVAL);
        *value = static_cast<int>(channels_);
        return rc;
      }
      case SNDCTL_DSP_SPEED: {
        int rc =
            *value > 0 ? apply(format_, channels_, static_cast<unsigned>(*value)) : fail(-EINVAL);
        *value = static_cast<int>(rate_);
        return rc;
      }
      case SNDCTL_DSP_SYNC: {
        int rc = snd_pcm_drain(playback_.get());
        int again = snd_pcm_prepare(playback_.get());
        if (rc < 0) return fail(rc);
        return again < 0 ? fail(again) : 0;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  ssize_t read(void* buf, std::size_t size) override {
    snd_pcm_sframes_t frames = snd_pcm_readi(capture_.get(), buf, to_frames(size));
    if (frames < 0) {
      snd_pcm_recover(capture_.get(), static_cast<int>(frames), 1);
      return fail(static_cast<int>(frames));
    }
    return snd_pcm_frames_to_bytes(capture_.get(), frames);
  }

  ssize_t write(const void* buf, std::size_t size) override {
    snd_pcm_sframes_t frames = snd_pcm_writei(playback_.get(), buf, to_frames(size));
    if (frames < 0) {
      snd_pcm_recover(playback_.get(), static_cast<int>(frames), 1);
      return fail(static_cast<int>(frames));
    }
    return snd_pcm_frames_to_bytes(playback_.get(), frames);
  }

 private:
  snd_pcm_uframes_t to_frames(std::size_t bytes) const {
    return static_cast<snd_pcm_uframes_t>(
        snd_pcm_bytes_to_frames(capture_.get(), static_cast<ssize_t>(bytes)));
  }

  int oss_format() const {
    for (const Format& f : kFormats)
      if (f.alsa == format_) return f.oss;
    return 0;
  }

  // Sets format, channels and rate on both streams, leaving the buffer at the
  // device's default (the largest it has, for a sound card), so that the
  // sender's sending and draining between two records does not overrun it; on success they are the
  // values in force (the rate as near as the device gets). On failure the
  // streams keep their earlier settings.
  int apply(snd_pcm_format_t format, unsigned channels, unsigned rate) {
    unsigned granted = rate;
    for (snd_pcm_t* pcm : {playback_.get(), capture_.get()}) {
      int rc = set_hw(pcm, format, channels, rate, &granted);
      if (rc < 0) {
        for (snd_pcm_t* back : {playback_.get(), capture_.get()}) {
          unsigned ignored = rate_;
          set_hw(back, format_, channels_, rate_, &ignored);
        }
        return fail(rc);
      }
    }
    format_ = format;
    channels_ = channels;
    rate_ = granted;
    return 0;
  }

  static int set_hw(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
                    unsigned* granted) {
    snd_pcm_drop(pcm);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw, format);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    *granted = rate;
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm, hw, granted, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
    return rc;
  }

  Pcm playback_;
  Pcm capture_;
  snd_pcm_format_t format_ = SND_PCM_FORMAT_U8;
  unsigned channels_ = 1;
  unsigned rate_ = 8000;
};

// Opens one direction without waiting for a device that another program
// holds (that is a failure, as for a busy OSS device), then makes it blocking.
int open_stream(Pcm& out, snd_pcm_stream_t stream) {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK);
  if (rc < 0) return rc;
  out.reset(pcm);
  return snd_pcm_nonblock(pcm, 0);
}

}  // namespace

int open_alsa_default() {
  snd_lib_error_set_handler(quiet);
  Pcm playback, capture;
  int rc = open_stream(playback, SND_PCM_STREAM_PLAYBACK);
  if (rc >= 0) rc = open_stream(capture, SND_PCM_STREAM_CAPTURE);
  if (rc < 0) return fail(rc);
  auto device = std::make_unique<AlsaDevice>(std::move(playback), std::move(capture));
  if (device->start() < 0) return -1;
  return adopt(std::move(device));
}

}  // namespace lanav::odo
