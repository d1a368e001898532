// libFuzzer target: a receiver's path from the bytes of messages to a
// picture (Decoder, then Converter into a window's layout), with arbitrary
// bytes under any codec, arbitrary sizes in the header and frames lost in
// between (fuzz_input.h). Messages and the window end at an inaccessible
// page, so a read or write past either faults, in our code or a library's.
#include <cstdlib>

#include "codecs.h"
#include "fuzz_input.h"
#include "media_test_util.h"

using namespace lanav::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzzing::Stream> s = fuzzing::parse_stream({data, size});
  if (!s) return 0;
  Decoder decoder(s->codec);
  static Converter converter;  // one for the whole run, as a receiver's window has
  for (std::size_t i = 0; i < s->messages.size(); ++i) {
    if ((s->lost >> (i % 8) & 1) != 0) decoder.lost();
    testing::GuardedBuffer message(s->messages[i]);
    const Decoder::Outcome outcome = decoder.decode(message.bytes(), s->width, s->height);
    if (outcome != Decoder::Outcome::picture) {
      if (decoder.error()[0] == '\0' && outcome == Decoder::Outcome::undecodable) std::abort();
      continue;
    }
    // Into a small window, and into one of the picture's own size.
    const Frame& f = decoder.frame();
    for (auto [w, h] : {std::pair{48, 36}, std::pair{f.width, f.height}}) {
      testing::GuardedBuffer window(picture_size(s->window, w, h));
      if (!converter.convert(f, Picture{s->window, w, h, 0, window.bytes()}) &&
          converter.error()[0] == '\0') {
        std::abort();
      }
    }
  }
  return 0;
}
