// libFuzzer target: the converter fed with arbitrary frames in arbitrary
// layouts and sizes (fuzz_input.h). The frame and the picture end at an
// inaccessible page, so a read or write past either faults, in our code or
// in a library's. A refused frame must say why.
#include <cstdlib>

#include "convert.h"
#include "fuzz_input.h"
#include "media_test_util.h"

using namespace lanav::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Converter conv;  // one converter for the whole run, as for a stream
  const std::optional<fuzzing::Input> in = fuzzing::parse({data, size});
  if (!in) return 0;
  testing::GuardedBuffer bytes(in->bytes);
  std::optional<Frame> frame =
      Frame::in_buffer(in->in, in->in_width, in->in_height, 0, bytes.bytes());
  if (frame && in->padding > 0 && frame->pitch[0] > 0) {
    frame = Frame::in_buffer(in->in, in->in_width, in->in_height, frame->pitch[0] + in->padding,
                             bytes.bytes());
  }
  if (!frame) return 0;
  testing::GuardedBuffer out(picture_size(in->out, in->out_width, in->out_height));
  const Picture picture{in->out, in->out_width, in->out_height, 0, out.bytes()};
  if (!conv.convert(*frame, picture) && conv.error()[0] == '\0') std::abort();
  return 0;
}
