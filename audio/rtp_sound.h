// The sound module's sound (unsigned 8-bit, 16000 samples per second, mono)
// to and from the payloads of RTP: 16-bit linear samples or Opus.
//
// The sample formats are converted by libswresample (which also resamples
// another program's L16 stream to this rate and to one channel), the byte
// order of L16 by libavcodec's PCM coder, Opus by libopus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "encoding.h"
#include "libodo.h"

namespace lanav::odo {

// Sound that comes in whole buffers goes out as encoded frames.
class SoundEncoder {
 public:
  // An encoder for `encoding` (l16 or opus); Opus frames of `frame_ms`
  // (2.5, 5, 10 or 20 ms: the longest that `frame_ms` allows), with in-band
  // forward error correction. Nothing, with `why`, when it cannot be made.
  static std::unique_ptr<SoundEncoder> open(rtp::payload::Encoding encoding, int frame_ms,
                                            std::string* why);
  virtual ~SoundEncoder();

  // Receives an encoded frame and the number of its first sample (counted in
  // the sound module's samples from the stream's start); false stops encoding.
  using FrameSink = std::function<bool(std::span<const std::uint8_t>, std::int64_t first)>;
  // Encodes `sound`; L16 hands it out whole, Opus in frames, keeping what
  // does not fill a frame for the next call. False, with error(), on failure.
  virtual bool encode(std::span<const uchar> sound, const FrameSink& sink) = 0;
  const std::string& error() const { return error_; }

 protected:
  bool fail(std::string why);
  std::string error_;
};

// Encoded frames come back as the sound module's sound.
class SoundDecoder {
 public:
  // A decoder for `encoding` at `sample_rate` (L16 only: Opus decodes at the
  // sound module's rate) with `channels`. Nothing, with `why`, on failure.
  static std::unique_ptr<SoundDecoder> open(rtp::payload::Encoding encoding, int sample_rate,
                                            int channels, std::string* why);
  virtual ~SoundDecoder();

  // The sound of one frame; empty, with error(), when it cannot be decoded.
  virtual std::span<const uchar> decode(std::span<const std::uint8_t> frame) = 0;
  // The sound of the `samples` samples before `next` (which followed them),
  // rebuilt from what `next` carries of them: Opus's forward error
  // correction. Empty when it carries nothing.
  virtual std::span<const uchar> recover(std::span<const std::uint8_t> next, int samples) = 0;
  // Sound in place of `samples` that never came: the decoder's concealment,
  // or silence.
  virtual std::span<const uchar> conceal(int samples) = 0;
  const std::string& error() const { return error_; }

 protected:
  bool fail(std::string why);
  std::string error_;
};

}  // namespace lanav::odo
