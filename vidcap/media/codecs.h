// The video codecs of a session (codec_t): a sender's Encoder turns each
// frame (a camera's own, or the picture a window shows) into the bytes of one
// message, as the picture the sender's window shows; a receiver's Decoder turns the
// bytes of one message back into a Frame for the Converter, and says when a
// picture must not be shown because the stream is broken.
//
//   RAW   the pixels themselves, RGB565, BGR24 or BGRX by the picture's depth:
//         a receiver tells which from the message's size, width and height.
//   JPEG  libjpeg-turbo, quality 75, every frame whole on its own; a
//         camera's JPEG at the shown size is passed on as it is where it
//         can be (jpeg_check.h).
//   H261  libavcodec, 176x144 or 352x288 only.
//   H263  libavcodec, 128x96, 176x144, 352x288 and 704x576 as H.263; any
//         other size as H.263+ at the nearest multiple of 4 (one decoder
//         reads both).
//   MPEG  libavcodec's MPEG-1 video, any size up to 4095x4095.
// The compressed codecs send no bidirectional frames and an intra frame at
// least once a second, so a receiver can join or recover within a second,
// and one at once when asked (Encoder::request_key_frame()).
// An encoder scales a picture that its codec cannot take to the nearest
// size it can (coded_size()); the message carries that size.
//
// Pictures are progressive: a frame that a driver flags interlaced is sent
// as delivered, as the viewer shows it. A decoded picture is shown with
// square pixels whatever aspect the bitstream declares (H.263 at 176x144
// says 12:11), as it was captured.
//
// Memory: the caller owns the message buffers. Once set up for a size, our
// code allocates nothing per frame; libavcodec and libjpeg allocate inside
// some calls (the tests print their count).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "codec.h"
#include "convert.h"

namespace lanav::media {

// "RAW", "H261", "H263", "JPEG", "MPEG" (as capsend's -C names them).
const char* codec_name(codec_t codec);

// The size at which `codec` sends a picture of width x height.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size coded_size(codec_t codec, int width, int height);

// The layout of a RAW message of `size` bytes for width x height pixels:
// 'RGBP' (2 bytes a pixel), 'BGR3' (3) or 'BGR4' (4); 0 for any other size.
Fourcc raw_layout(std::size_t size, int width, int height);

// The codec of a message told from its first bytes: JPEG, H.261, H.263 and
// MPEG-1 start differently; RAW is what has none of their starts and the
// size of a RAW picture of width x height. Nothing when neither fits.
std::optional<codec_t> probe_codec(std::span<const std::uint8_t> message, int width, int height);

// Frames from one key frame to the next for a device that says it delivers
// `frames_per_second`: 0.9 s of that rate, so that a receiver joins or
// recovers within a second even when the device runs up to a tenth slower
// than it says (cameras do).
constexpr int key_frame_interval(int frames_per_second) {
  return std::max(1, frames_per_second * 9 / 10);
}

class Encoder {
 public:
  // An encoder for `codec` for a stream of `frames_per_second` pictures, with
  // a key frame every key_frame_interval(frames_per_second) of them.
  explicit Encoder(codec_t codec, int frames_per_second = 10);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  struct Encoded {
    std::size_t size = 0;  // bytes written at the start of `out`
    int width = 0;         // the coded size: what the message header says
    int height = 0;
    bool key = false;  // decodes without any earlier frame
  };

  // The picture that the sender's window shows: its layout (which RAW
  // sends) and its size (which every codec sends, scaled to a size it takes).
  struct Shown {
    Fourcc layout = 0;
    int width = 0;
    int height = 0;
  };

  // Encodes one frame (any layout and size the Converter reads, such as a
  // camera's own) as the picture `shown` into `out`, which should hold a
  // whole message (kMaxMessage bytes); a frame of another size is scaled.
  // Nothing when it fails, or when the result does not fit in `out` (then
  // error() says how large it was and which codecs would fit; a compressed
  // codec also lowers its quality for the frames that follow).
  std::optional<Encoded> encode(const Frame& frame, const Shown& shown,
                                std::span<std::uint8_t> out);
  // The same for a frame that is the shown picture itself.
  std::optional<Encoded> encode(const Frame& shown, std::span<std::uint8_t> out);
  // The same for a picture, e.g. the X image that is shown.
  std::optional<Encoded> encode(const Picture& shown, std::span<std::uint8_t> out);

  // Makes the next frame that encode() puts into a message a key frame, for
  // a receiver that lost the stream and asks for one. The request stays until
  // a key frame fits into a message; the regular interval counts on from
  // there. JPEG and RAW frames are always key frames.
  void request_key_frame();

  codec_t codec() const;
  const char* error() const;
  // When the last encode() failed because the frame did not fit in `out`:
  // how large it was and its coded size (`key` unset); otherwise size 0.
  Encoded too_large() const;
  // JPEG from a camera's JPEG frame at its own size: the frame goes on as
  // it is (without what follows its end of image) where it is whole and of
  // a form every receiver takes; otherwise it is compressed again from its
  // picture, and recompressed() says why ("" when it went as it is, or was
  // not a JPEG frame). A frame that is not whole is not sent: encode()
  // fails and broken() is true.
  bool broken() const;
  const char* recompressed() const;

  // A further test of a camera's JPEG that would go on as it is: what the
  // other end (or the way there, such as an RTP payload format) can take.
  // It returns why the frame cannot go as it is, or "" when it can; such a
  // frame is compressed again like any other that does not pass.
  using CarryTest = std::function<std::string(std::span<const std::uint8_t> jpeg)>;
  void set_carry_test(CarryTest test);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Decoder {
 public:
  // A decoder for a stream of `codec`, or, without one, for a stream whose
  // codec each message's bytes tell (probe_codec()).
  explicit Decoder(std::optional<codec_t> codec = std::nullopt);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  enum class Outcome {
    // A whole picture: frame() holds it until the next call.
    picture,
    // The message decoded, but it builds on a frame that was lost: keep
    // showing the last picture. Pictures come again with the next key frame.
    waiting,
    // Not a frame of its codec, or damaged (error() says why): keep showing
    // the last picture; count it as a frame that did not decode.
    undecodable,
  };

  // Decodes the bytes of one whole message whose header says width x
  // height. The picture's size is the frame's own where it has one (a
  // JPEG's headers, an H.26x or MPEG-1 bitstream); RAW's is the header's,
  // which must fit the message's size. The bytes need not outlive the call,
  // except for JPEG and RAW, whose frame() points into them (for JPEG the
  // Converter does the decoding, straight into the picture; a conversion
  // that fails is then a frame that did not decode).
  Outcome decode(std::span<const std::uint8_t> message, int width, int height);

  // Tells the decoder that a frame went missing (a gap in the message
  // numbers, a message left incomplete): pictures stop until the next key
  // frame, since the frames that follow may build on the lost one.
  void lost();

  const Frame& frame() const;
  // The codec of the last message decoded.
  codec_t codec() const;
  // Whether the last message decoded was a key frame.
  bool key() const;
  const char* error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lanav::media
