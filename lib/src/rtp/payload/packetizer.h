// Cuts encoded frames into RTP packets with libavformat's RTP muxer, which
// writes into an I/O context of ours: each packet reaches the callback whole,
// once, so the caller sends it itself and may keep a copy for retransmission.
//
// A packet is at most `mtu` bytes, RTP header included, so that it is never
// cut into IP fragments. The muxer sends no RTCP (the transport does).
// Timestamps: the muxer adds a random base of its own to each frame's
// timestamp; the packets carry the sum.
//
// Memory: set up once; our code allocates nothing per frame or packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "encoding.h"

struct AVFormatContext;

namespace lanav::rtp::payload {

struct Stream {
  Encoding encoding = Encoding::h263;
  int width = 0;  // video: the coded size of the frames
  int height = 0;
  int sample_rate = 16000;  // L16: the sample rate; Opus: ignored (48 kHz clock)
  int channels = 1;         // audio
  int payload_type = -1;    // -1: the format's static one, else 96
  std::uint32_t ssrc = 0;
  std::uint16_t first_sequence = 0;
  std::size_t mtu = 1200;  // the largest packet, RTP header included, kMinMtu..kMaxMtu
};

// The packet sizes a packetizer takes. Below 576 bytes (the smallest
// datagram every IPv4 host takes whole) libavformat's muxer fails on some
// formats: JPEG's first packet with its tables never fits and the muxer
// loops for ever; MPEG-1 at about 100 bytes writes outside its buffers.
inline constexpr std::size_t kMinMtu = 576;
inline constexpr std::size_t kMaxMtu = 65507;

// The longest stretch of audio that one packet carries.
inline constexpr int kMaxPacketMilliseconds = 20;

// Receives each packet; the bytes are valid during the call only.
using PacketSink = std::function<void(std::span<const std::uint8_t> packet)>;

class Packetizer {
 public:
  // A packetizer for `stream`, or nothing with `why` saying what failed.
  static std::unique_ptr<Packetizer> open(const Stream& stream, PacketSink sink, std::string* why);
  ~Packetizer();
  Packetizer(const Packetizer&) = delete;
  Packetizer& operator=(const Packetizer&) = delete;

  // Sends one encoded frame: a whole H.263 picture, JPEG image or MPEG-1
  // picture (with the sequence header before key frames), a run of L16
  // samples (cut into packets of at most 20 ms) or one Opus packet of at
  // most 20 ms. `timestamp` counts the RTP clock (clock_rate()) from the
  // stream's start. False with error() set when the muxer refused the frame;
  // a JPEG that jpeg_fits_rtp() refuses is refused here too.
  bool send(std::span<const std::uint8_t> frame, std::int64_t timestamp, bool key);

  const Stream& stream() const;
  int payload_type() const;
  const char* error() const;

  // The muxer's context, for the session description writer.
  AVFormatContext* av_context();

 private:
  struct State;
  explicit Packetizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lanav::rtp::payload
