// Whether a camera's JPEG frame can be sent as it is: whole in its structure
// and in a form that every receiver takes. A frame that passes goes out
// byte for byte (without what a camera pads after its end); one that is
// whole but unusual is compressed again from its picture; one that is not
// whole is not sent at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lanav::media {

struct JpegVerdict {
  enum Kind {
    pass,        // send the first `length` bytes as they are
    recompress,  // whole, but `why` it cannot go as it is
    broken,      // not whole (`why`): skip the frame
  };
  Kind kind = broken;
  std::size_t length = 0;
  const char* why = "";  // static text, or the checker's own until its next call
};

class JpegCheck {
 public:
  JpegCheck();
  ~JpegCheck();
  JpegCheck(const JpegCheck&) = delete;
  JpegCheck& operator=(const JpegCheck&) = delete;

  // Checks `jpeg`, a frame that should hold a picture of width x height.
  // Whole: a start of image, a frame header before the first scan, every
  // segment inside the bytes, each scan's data ending in a marker, an end of
  // image after the last (what follows it is dropped), and TurboJPEG reads
  // its header. Passed as it is: 8-bit baseline YCbCr with 4:2:0 or 4:2:2
  // sampling and the standard Huffman tables (a frame without any, as many
  // cameras send, means those). Reads nothing outside `jpeg`.
  JpegVerdict check(std::span<const std::uint8_t> jpeg, int width, int height);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lanav::media
