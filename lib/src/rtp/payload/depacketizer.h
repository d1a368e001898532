// Turns the payloads of RTP packets back into whole frames: a picture's
// bitstream (H.263 with its start codes restored, a complete JPEG file,
// MPEG-1 video as the encoder wrote it) or one packet's audio (L16 samples,
// big-endian as sent; one Opus packet), each with its RTP timestamp.
//
// Packets come in sequence order (the transport reorders and repairs);
// duplicates and late copies are ignored here. A frame is given out only when
// every packet of it arrived: a gap in the sequence numbers, a gap() notice
// from the transport, or a packet that breaks its format drops the frame in
// progress (and the rest of its packets), and the push or gap says so.
//
// Memory: a frame is at most `max_frame` bytes (a larger one is dropped);
// the buffer grows to the largest frame seen and no further. No input makes
// it read or write outside its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "encoding.h"
#include "network.h"

namespace lanav::rtp::payload {

struct PayloadPacket {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::span<const std::uint8_t> payload;  // after the RTP header and any padding
};

class Depacketizer {
 public:
  struct Outcome {
    bool frame = false;    // a whole frame: frame() and timestamp() hold it
    bool dropped = false;  // a frame was dropped: error() says why
    // The frame was dropped for packets of it that never came (a gap in the
    // numbers, or a stream first heard in the middle of a frame, as by a
    // receiver that joins late or missed the stream's first packets), not
    // for a packet that breaks its format.
    bool missing = false;
  };

  // A depacketizer for `encoding`; `channels` for L16.
  static std::unique_ptr<Depacketizer> create(Encoding encoding, int channels = 1,
                                              std::size_t max_frame = kMsgDataSize);
  virtual ~Depacketizer();

  Outcome push(const PayloadPacket& packet);
  // The transport gave up on a packet: the frame in progress is dropped
  // (as missing).
  Outcome gap();

  // The last whole frame; valid until the next push() or gap().
  std::span<const std::uint8_t> frame() const;
  std::uint32_t timestamp() const;
  const char* error() const;
  // Frames given out, and frames dropped, so far.
  std::uint64_t frames() const;
  std::uint64_t drops() const;

 protected:
  explicit Depacketizer(std::size_t max_frame);
  // Whether `packet` can begin a frame.
  virtual bool starts_frame(std::span<const std::uint8_t> payload) const = 0;
  // Appends a packet of the frame in progress; false (with fail()) when the
  // packet is not of its format.
  virtual bool add(const PayloadPacket& packet) = 0;
  // The frame's last packet came: false (with fail()) when it is not whole.
  virtual bool finish() { return true; }
  // Whether every packet is a frame of its own (audio).
  virtual bool packet_is_frame() const { return false; }

  // Room for `n` more bytes at the end of the frame, or empty (with fail())
  // when the frame would grow past max_frame.
  std::span<std::uint8_t> extend(std::size_t n);
  bool append(std::span<const std::uint8_t> bytes);
  // The bytes of the frame in progress, and cutting them back to `n`.
  std::span<std::uint8_t> built();
  void shrink(std::size_t n);
  bool fail(std::string why);

 private:
  // Drops the frame in progress, if any; `missing` when packets of it never came.
  Outcome drop(Outcome out, bool missing = false);

  std::size_t max_frame_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t frame_size_ = 0;  // of the last whole frame (at the buffer's start)
  bool in_frame_ = false;
  bool skipping_ = false;  // the rest of a dropped frame
  bool have_sequence_ = false;
  std::uint16_t last_sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t frame_timestamp_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t drops_ = 0;
  std::string error_;
};

}  // namespace lanav::rtp::payload
