// What audrecv does with each thing the jitter buffer hands out: picks the
// decoder of the packet's payload type, plays gaps as the next Opus packet's
// redundancy or as concealment (silence for L16) of the length that the
// timestamps give (a second at most), and decodes the packets in order.
//
// The sound goes to a SoundOut, which the program backs with its player.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "jitter.h"
#include "rtp_sound.h"
#include "sdp.h"

namespace lanav::odo {

// Where the sound goes, as the player takes it.
class SoundOut {
 public:
  virtual ~SoundOut() = default;
  // A packet's sound; whether it continues the stream played so far.
  virtual void add(std::span<const uchar> sound, bool continues) = 0;
  // Sound in place of some that never came.
  virtual void fill(std::span<const uchar> sound) = 0;
};

// lanav's own payload types: a receiver without a description knows them.
inline constexpr int kL16PayloadType = 96;
inline constexpr int kRtxPayloadType = 97;
inline constexpr int kOpusPayloadType = 98;

class RtpSoundPath {
 public:
  // Plays lanav's own payload types, or only `described`'s stream.
  explicit RtpSoundPath(std::optional<rtp::payload::SdpStream> described, bool verbose);

  // Takes one delivery of the jitter buffer.
  void take(const rtp::Delivery& d, SoundOut& out);
  // Plays the gap still waiting for its next packet: the playout deadline came.
  void play_due(SoundOut& out) { play_gap(out, std::nullopt, {}); }

  bool received() const { return received_; }
  std::uint64_t repaired() const { return repaired_; }
  std::uint64_t concealed() const { return concealed_; }

 private:
  bool take_decoder(const rtp::Delivery& d);
  void play_gap(SoundOut& out, std::optional<std::uint32_t> next_timestamp,
                std::span<const std::uint8_t> next);

  std::optional<rtp::payload::SdpStream> described_;
  bool verbose_ = false;
  std::unique_ptr<SoundDecoder> decoder_;
  int payload_type_ = -1;
  int clock_rate_ = kOdoRate;
  bool continues_ = false;      // the next packet continues the stream played so far
  std::uint32_t expected_ = 0;  // the timestamp that follows what was played
  int last_samples_ = 0;        // of the last packet played
  std::uint16_t gap_lost_ = 0;  // packets missing before the next one
  std::uint16_t gap_sequence_ = 0;
  bool received_ = false;
  std::uint64_t repaired_ = 0, concealed_ = 0;
  std::uint64_t unknown_type_ = 0;
};

}  // namespace lanav::odo
