// ALSA's default device behind a sound module descriptor.
//
// One playback and one capture stream of the "default" PCM stand for the
// read-write OSS device. The set-up requests are applied to both streams at
// once; a transfer moves a whole buffer in one blocking call; the drain
// request drains the playback stream and readies it for the next buffer. A
// stream that ran dry or over starts again at the next transfer, as an OSS
// device does. The queue requests answer from the playback stream: periods
// stand for fragments.
#include <alsa/asoundlib.h>
#include <linux/soundcard.h>

#include <algorithm>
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

// Periods of the streams where no fragments are asked for.
constexpr unsigned kPeriodMicroseconds = 10000;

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

  int request(unsigned long req, void* arg) override {
    int* value = static_cast<int*>(arg);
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
      case SNDCTL_DSP_SETFRAGMENT: {
        // 2^(low 16 bits) bytes per fragment, at most (high 16 bits) of them.
        const unsigned shift = static_cast<unsigned>(*value) & 0xFFFFu;
        const unsigned count = static_cast<unsigned>(*value) >> 16;
        if (shift < 4 || shift > 16 || count < 2) return fail(-EINVAL);
        fragment_bytes_ = 1u << shift;
        fragments_ = count;
        int rc = apply(format_, channels_, rate_);
        *value = static_cast<int>((fragments_granted() << 16) | shift_granted());
        return rc;
      }
      case SNDCTL_DSP_GETBLKSIZE:
        *value = static_cast<int>(period_bytes());
        return 0;
      case SNDCTL_DSP_GETOSPACE:
        return space(playback_.get(), static_cast<audio_buf_info*>(arg));
      case SNDCTL_DSP_GETISPACE:
        return space(capture_.get(), static_cast<audio_buf_info*>(arg));
      case SNDCTL_DSP_GETODELAY: {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(playback_.get()) != SND_PCM_STATE_RUNNING ||
            snd_pcm_delay(playback_.get(), &delay) < 0 || delay < 0) {
          delay = 0;
        }
        *value = static_cast<int>(bytes(static_cast<snd_pcm_uframes_t>(delay)));
        return 0;
      }
      case SNDCTL_DSP_SYNC: {
        // A stream that ran dry has nothing left to drain.
        int rc = 0;
        if (snd_pcm_state(playback_.get()) == SND_PCM_STATE_RUNNING)
          rc = snd_pcm_drain(playback_.get());
        int again = snd_pcm_prepare(playback_.get());
        if (rc < 0) return fail(rc);
        return again < 0 ? fail(again) : 0;
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  // The buffer is silence first: a plugin that reports a whole read but
  // writes less of it (the file plugin past the end of its input) leaves
  // silence there, not the sound of an earlier read.
  ssize_t read(void* buf, std::size_t size) override {
    const snd_pcm_uframes_t frames = to_frames(size);
    snd_pcm_format_set_silence(format_, buf, frames * channels_);
    return transfer(capture_.get(), [&] { return snd_pcm_readi(capture_.get(), buf, frames); });
  }

  ssize_t write(const void* buf, std::size_t size) override {
    return transfer(playback_.get(),
                    [&] { return snd_pcm_writei(playback_.get(), buf, to_frames(size)); });
  }

 private:
  // One transfer; a stream that ran dry (playing) or over (recording) is
  // started again and the transfer made once more.
  template <typename Move>
  ssize_t transfer(snd_pcm_t* pcm, Move move) {
    snd_pcm_sframes_t frames = move();
    if (frames == -EPIPE && snd_pcm_prepare(pcm) == 0) frames = move();
    if (frames < 0) {
      if (frames != -EINTR) snd_pcm_recover(pcm, static_cast<int>(frames), 1);
      return fail(static_cast<int>(frames));
    }
    return snd_pcm_frames_to_bytes(pcm, frames);
  }

  // What the playing stream has room for, or the recording one holds, in
  // fragments (periods) and bytes.
  int space(snd_pcm_t* pcm, audio_buf_info* info) const {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_get_params(pcm, &buffer, &period);
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) > buffer) {
      // Ran dry (playing: all of it is free) or over (recording: the next
      // read starts afresh).
      avail = pcm == playback_.get() ? static_cast<snd_pcm_sframes_t>(buffer) : 0;
    }
    info->fragsize = static_cast<int>(bytes(period));
    info->fragstotal = period > 0 ? static_cast<int>(buffer / period) : 0;
    info->bytes = static_cast<int>(bytes(static_cast<snd_pcm_uframes_t>(avail)));
    info->fragments =
        period > 0 ? static_cast<int>(static_cast<snd_pcm_uframes_t>(avail) / period) : 0;
    return 0;
  }

  std::size_t bytes(snd_pcm_uframes_t frames) const {
    return static_cast<std::size_t>(
        snd_pcm_frames_to_bytes(playback_.get(), static_cast<snd_pcm_sframes_t>(frames)));
  }

  std::size_t period_bytes() const {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_get_params(playback_.get(), &buffer, &period);
    return bytes(period);
  }

  unsigned shift_granted() const {
    unsigned shift = 0;
    while ((2u << shift) <= period_bytes()) ++shift;
    return shift;
  }

  unsigned fragments_granted() const {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_get_params(playback_.get(), &buffer, &period);
    return period > 0 ? std::min<unsigned>(static_cast<unsigned>(buffer / period), 0x7fff) : 0;
  }

  snd_pcm_uframes_t to_frames(std::size_t bytes) const {
    return static_cast<snd_pcm_uframes_t>(
        snd_pcm_bytes_to_frames(capture_.get(), static_cast<ssize_t>(bytes)));
  }

  int oss_format() const {
    for (const Format& f : kFormats)
      if (f.alsa == format_) return f.oss;
    return 0;
  }

  // Sets format, channels and rate on both streams, with the fragments asked
  // for, if any; else with short periods (so that a read returns soon after
  // its last sample) in the largest buffer the device has (so that a
  // recording program busy elsewhere for a while does not overrun it). On
  // success they are the values in force (the rate as near as the device
  // gets). On failure the streams keep their earlier settings.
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

  int set_hw(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
             unsigned* granted) const {
    snd_pcm_drop(pcm);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw, format);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    *granted = rate;
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm, hw, granted, nullptr);
    if (rc >= 0) {
      // The queue is a wish: a device that cannot meet it keeps what it can.
      const ssize_t frame = snd_pcm_format_physical_width(format) / 8 * static_cast<int>(channels);
      if (fragment_bytes_ > 0 && frame > 0) {
        snd_pcm_uframes_t period = fragment_bytes_ / static_cast<unsigned>(frame);
        snd_pcm_uframes_t buffer = period * fragments_;
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
      } else {
        unsigned period_us = kPeriodMicroseconds;
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr);
      }
    }
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
    return rc;
  }

  Pcm playback_;
  Pcm capture_;
  snd_pcm_format_t format_ = SND_PCM_FORMAT_U8;
  unsigned channels_ = 1;
  unsigned rate_ = 8000;
  unsigned fragment_bytes_ = 0;  // the queue asked for; 0: none
  unsigned fragments_ = 0;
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

std::unique_ptr<SoundBackend> open_alsa_default() {
  snd_lib_error_set_handler(quiet);
  Pcm playback, capture;
  int rc = open_stream(playback, SND_PCM_STREAM_PLAYBACK);
  if (rc >= 0) rc = open_stream(capture, SND_PCM_STREAM_CAPTURE);
  if (rc < 0) {
    fail(rc);
    return nullptr;
  }
  auto device = std::make_unique<AlsaDevice>(std::move(playback), std::move(capture));
  if (device->start() < 0) {
    const int err = errno;  // closing the streams may change it
    device.reset();
    errno = err;
    return nullptr;
  }
  return device;
}

}  // namespace lanav::odo
