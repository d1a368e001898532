// A steady stream of frames allocates nothing in the converter once the
// first frame of a pair has set it up. libjpeg allocates its per-picture
// memory inside every decode; that count is printed and must stay level.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "convert.h"
#include "media_test_util.h"

namespace lanav::media {
namespace {

using namespace testing;

struct Case {
  const char* what;
  Fourcc in;
  int in_w, in_h;
  Fourcc out;
  int out_w, out_h;
};

// Allocations per frame over `frames` frames after the first.
long allocations_per_frame(const Case& c, int frames) {
  const auto bars = [&](int x) { return bar_at(x, c.in_w); };
  const std::vector<std::uint8_t> in = c.in == fourcc("MJPG")
                                           ? make_jpeg(c.in_w, c.in_h, bars)
                                           : make_frame(c.in, c.in_w, c.in_h, bars);
  std::vector<std::uint8_t> out(picture_size(c.out, c.out_w, c.out_h));
  const Frame frame = *Frame::in_buffer(c.in, c.in_w, c.in_h, 0, in);
  const Picture picture{c.out, c.out_w, c.out_h, 0, out};
  Converter conv;
  EXPECT_TRUE(conv.convert(frame, picture)) << conv.error();
  const long before = allocations();
  for (int i = 0; i < frames; ++i) EXPECT_TRUE(conv.convert(frame, picture)) << conv.error();
  return (allocations() - before) / frames;
}

TEST(ConverterAllocations, NonePerFrameThroughLibswscale) {
  for (const Case& c : {
           Case{"YUYV to BGR4", fourcc("YUYV"), 640, 480, fourcc("BGR4"), 640, 480},
           Case{"YUYV to RGBP, scaled", fourcc("YUYV"), 640, 480, fourcc("RGBP"), 176, 144},
           Case{"BGR3 to BGR4", fourcc("BGR3"), 176, 144, fourcc("BGR4"), 176, 144},
           Case{"RGBP to YU12, scaled", fourcc("RGBP"), 160, 120, fourcc("YU12"), 176, 144},
           Case{"BGR4 to XR24 (a copy)", fourcc("BGR4"), 176, 144, fourcc("XR24"), 176, 144},
       }) {
    EXPECT_EQ(allocations_per_frame(c, 10), 0) << c.what;
  }
}

TEST(ConverterAllocations, JpegOnlyWhatLibjpegTakesPerPicture) {
  for (const Case& c : {
           Case{"MJPG to RGBP", fourcc("MJPG"), 640, 480, fourcc("RGBP"), 640, 480},
           Case{"MJPG to RGBO, scaled", fourcc("MJPG"), 640, 480, fourcc("RGBO"), 176, 144},
       }) {
    const long few = allocations_per_frame(c, 5);
    const long many = allocations_per_frame(c, 20);
    std::printf("%s: libjpeg allocates %ld times per frame\n", c.what, many);
    EXPECT_EQ(few, many) << c.what;
    EXPECT_LE(many, 32) << c.what;
  }
}

}  // namespace
}  // namespace lanav::media
