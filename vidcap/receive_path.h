// The path of a received frame into the window's picture: one whole message
// of the stream, checked, decoded and converted into the display's layout at
// the size the window shows. caprecv owns the sockets and the window around
// it; nothing here touches either, so tests and a fuzz target drive the very
// code that caprecv runs.
//
// A broken picture is never handed out: after a frame went missing (lost())
// or a frame did not decode, pictures stop until the next key frame. A
// picture that fails to convert (a damaged JPEG) leaves the output partly
// written, so the caller converts into an image that is not on the screen
// and shows it only when show() succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "codec.h"
#include "media/codecs.h"
#include "network.h"
#include "transceive.h"

// The largest picture shown at its own size (a Zoom size scales it), and so
// the most that one message can make a receiver allocate for it: an image of
// 4096 x 4096 at the display's bytes per pixel (64 MiB at 32 bits). A RAW
// picture is bounded by the message besides: its size must be the message's.
inline constexpr int kMaxShownSide = 4096;

class ReceivePath {
 public:
  // `codec`: the stream's codec, or none to tell each message's from its bytes.
  explicit ReceivePath(std::optional<codec_t> codec);

  enum class Outcome {
    picture,      // a whole picture: show() writes it
    held,         // decoded, but it builds on a frame that went missing
    undecodable,  // not a frame of its codec, damaged, or absurd (error() says why)
  };

  // One whole frame of a stream, however it came.
  struct Received {
    std::uint32_t session = 0;  // the stream's; another one begins a new stream
    std::span<const std::uint8_t> bytes;
    int width = 0;  // the size the sender gave, if any (RAW needs it)
    int height = 0;
    std::uint64_t never = 0;       // frames that never arrived since the last one taken
    std::uint64_t incomplete = 0;  // frames left incomplete since then
  };
  // Takes a frame: one that begins a new stream, or follows frames that went
  // missing, stops pictures until a key frame.
  Outcome take(const Received& frame);

  // Takes one whole message of the receive session whose counts are
  // `counts` (receive_counts() after the message came); what the counts say
  // went missing since the last message is what went missing before it.
  Outcome take(const MsgType& message, const ReceiveCounts& counts);

  // What the last take() found before its message.
  struct Before {
    bool new_stream = false;       // the first message of a sender's stream
    std::uint32_t missing = 0;     // frames that went missing since the last message
    std::uint64_t never = 0;       // of them, never arrived
    std::uint64_t incomplete = 0;  // of them, left incomplete
  };
  const Before& before() const { return before_; }

  // The size of the picture of the last take() that gave one.
  lanav::media::Size size() const;
  // Writes that picture into `out` (any layout the converter writes, any
  // size: it is scaled); false when it does not convert (error() says why),
  // which counts as a frame that did not decode.
  bool show(const lanav::media::Picture& out);

  // The codec of the last message taken.
  codec_t codec() const { return decoder_.codec(); }
  const char* error() const { return error_; }

 private:
  lanav::media::Decoder decoder_;
  lanav::media::Converter converter_;
  const char* error_ = "";
  std::optional<std::uint32_t> session_;  // of the stream being shown
  ReceiveCounts seen_{};                  // the counts at the last message
  Before before_;
};
