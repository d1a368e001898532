// The path of a received frame into the picture (see receive_path.h).
#include "receive_path.h"

namespace media = lanav::media;

ReceivePath::ReceivePath(std::optional<codec_t> codec) : decoder_(codec) {}

ReceivePath::Outcome ReceivePath::take(const PacketHeader& header,
                                       std::span<const std::uint8_t> data) {
  error_ = "";
  switch (decoder_.decode(data, header.x, header.y)) {
    case media::Decoder::Outcome::waiting:
      return Outcome::held;
    case media::Decoder::Outcome::undecodable:
      error_ = decoder_.error();
      return Outcome::undecodable;
    case media::Decoder::Outcome::picture:
      break;
  }
  const media::Frame& f = decoder_.frame();
  if (f.width > kMaxShownSide || f.height > kMaxShownSide) {
    error_ = "the picture is larger than 4096 x 4096";
    decoder_.lost();  // what follows builds on a picture that was not shown
    return Outcome::undecodable;
  }
  return Outcome::picture;
}

void ReceivePath::lost() {
  decoder_.lost();
}

media::Size ReceivePath::size() const {
  return {decoder_.frame().width, decoder_.frame().height};
}

bool ReceivePath::show(const media::Picture& out) {
  if (converter_.convert(decoder_.frame(), out)) return true;
  error_ = converter_.error();
  return false;
}
