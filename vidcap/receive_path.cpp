// The path of a received frame into the picture (see receive_path.h).
#include "receive_path.h"

#include <algorithm>

namespace media = lanav::media;

ReceivePath::ReceivePath(std::optional<codec_t> codec) : decoder_(codec) {}

ReceivePath::Outcome ReceivePath::take(const MsgType& message, const ReceiveCounts& counts) {
  const PacketHeader& header = message.header;
  // Takes no more bytes than `data` holds, even when the header claims a larger size.
  const std::size_t size = std::min<std::size_t>(header.size, sizeof message.data);
  // The counts are running totals, so subtracting the last message's counts gives what went
  // missing in between: lost 7 after 5 gives never = 2.
  const Received frame{
      header.session, {message.data, size},     header.x,
      header.y,       counts.lost - seen_.lost, counts.incomplete - seen_.incomplete};
  // Must come after the frame is built, or the differences would be zero.
  seen_ = counts;
  return take(frame);
}

ReceivePath::Outcome ReceivePath::take(const Received& frame) {
  // Clears what a previous take() reported, so error() and before() describe only this frame.
  error_ = "";
  before_ = Before{};
  if (!session_ || *session_ != frame.session) {
    // Another stream: its first frames may build on what this one never saw.
    before_.new_stream = true;
    session_ = frame.session;
    decoder_.lost();
  } else {
    before_.never = frame.never;
    before_.incomplete = frame.incomplete;
    before_.missing = static_cast<std::uint32_t>(before_.never + before_.incomplete);
    // Any gap makes the decoder hold pictures until the next key frame.
    if (before_.missing > 0) decoder_.lost();
  }
  switch (decoder_.decode(frame.bytes, frame.width, frame.height)) {
    case media::Decoder::Outcome::waiting:
      return Outcome::held;
    case media::Decoder::Outcome::undecodable:
      error_ = decoder_.error();
      return Outcome::undecodable;
    case media::Decoder::Outcome::picture:
      break;
  }
  const media::Frame& f = decoder_.frame();
  // Enforces kMaxShownSide before show() allocates or converts anything for this picture.
  if (f.width > kMaxShownSide || f.height > kMaxShownSide) {
    error_ = "the picture is larger than 4096 x 4096";
    decoder_.lost();  // what follows builds on a picture that was not shown
    return Outcome::undecodable;
  }
  return Outcome::picture;
}

media::Size ReceivePath::size() const {
  return {decoder_.frame().width, decoder_.frame().height};
}

bool ReceivePath::show(const media::Picture& out) {
  // On failure `out` may be partly written; error() keeps the converter's reason.
  if (converter_.convert(decoder_.frame(), out)) return true;
  error_ = converter_.error();
  return false;
}
