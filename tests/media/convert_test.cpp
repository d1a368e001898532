// The converter against the real libraries: known colours through every pair
// of layouts, scaling, odd sizes, padded rows, JPEG (also damaged), short
// buffers. Frames and pictures that end at an inaccessible page show any
// read or write past their end.
#include <gtest/gtest.h>

#include <cstring>

#include "convert.h"
#include "media_test_util.h"

namespace lanav::media {
namespace {

using namespace testing;

constexpr int kTolerance = 12;  // YUV rounding, 5-bit fields

std::function<Colour(int)> bars(int width) {
  return [width](int x) { return bar_at(x, width); };
}

std::function<Colour(int)> uniform(Colour c) {
  return [c](int) { return c; };
}

// Converts a frame of `in` bytes into a new picture; empty when it fails.
std::vector<std::uint8_t> convert_to(Converter& conv, Fourcc in_format, int in_w, int in_h,
                                     std::span<const std::uint8_t> in, Fourcc out_format, int out_w,
                                     int out_h) {
  const std::optional<Frame> frame = Frame::in_buffer(in_format, in_w, in_h, 0, in);
  if (!frame) {
    ADD_FAILURE() << "no frame";
    return {};
  }
  std::vector<std::uint8_t> out(picture_size(out_format, out_w, out_h));
  if (!conv.convert(*frame, Picture{out_format, out_w, out_h, 0, out})) {
    ADD_FAILURE() << conv.error();
    return {};
  }
  return out;
}

// Checks the centre of each of the four bars in the first, a middle and the
// last row of a picture that shows bars().
void expect_bars(Fourcc layout, std::span<const std::uint8_t> picture, int w, int h,
                 int tolerance) {
  for (int y : {0, h / 2, h - 1})
    for (int bar = 0; bar < 4; ++bar) {
      const int x = (2 * bar + 1) * w / 8;
      const Sample s = sample_at(layout, picture, w, h, x, y);
      EXPECT_TRUE(shows(s, bar_at(x, w), tolerance))
          << name_of(layout) << " at " << x << "," << y << ": " << s.a << " " << s.b << " " << s.c;
    }
}

TEST(Converter, KnowsTheDisplayAndCameraLayouts) {
  for (Fourcc f : fixture_layouts()) {
    EXPECT_TRUE(Converter::can_read(f)) << name_of(f);
    EXPECT_TRUE(Converter::can_write(f)) << name_of(f);
  }
  EXPECT_TRUE(Converter::can_read(fourcc("MJPG")));
  EXPECT_TRUE(Converter::can_read(fourcc("JPEG")));
  EXPECT_FALSE(Converter::can_write(fourcc("MJPG")));
  EXPECT_FALSE(Converter::can_read(fourcc("ABCD")));
  EXPECT_FALSE(Converter::can_write(fourcc("ABCD")));
  EXPECT_EQ(picture_size(fourcc("RGBP"), 176, 144), 176u * 144 * 2);
  EXPECT_EQ(picture_size(fourcc("YU12"), 5, 3), 15u + 2 * 3 * 2);
  EXPECT_EQ(picture_size(fourcc("YUYV"), 5, 1), 12u);  // pixel pairs
  EXPECT_EQ(picture_size(fourcc("MJPG"), 64, 64), 0u);
  EXPECT_EQ(picture_size(fourcc("BGR4"), 0, 64), 0u);
}

class EveryPair : public ::testing::TestWithParam<Fourcc> {};

TEST_P(EveryPair, KeepsTheColours) {
  constexpr int w = 64, h = 16;
  const std::vector<std::uint8_t> in = make_frame(GetParam(), w, h, bars(w));
  Converter conv;
  for (Fourcc out_format : fixture_layouts()) {
    const std::vector<std::uint8_t> out = convert_to(conv, GetParam(), w, h, in, out_format, w, h);
    if (!out.empty()) expect_bars(out_format, out, w, h, kTolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryPair, ::testing::ValuesIn(fixture_layouts()),
                         [](const auto& info) { return name_of(info.param); });

TEST(Converter, XR24IsTheSameMemoryAsBGR4) {
  const std::vector<std::uint8_t> in = make_frame(fourcc("YUYV"), 64, 16, bars(64));
  Converter conv;
  EXPECT_EQ(convert_to(conv, fourcc("YUYV"), 64, 16, in, fourcc("XR24"), 64, 16),
            convert_to(conv, fourcc("YUYV"), 64, 16, in, fourcc("BGR4"), 64, 16));
}

TEST(Converter, ScalesToAnotherSize) {
  struct Case {
    Fourcc in;
    int in_w, in_h;
    Fourcc out;
    int out_w, out_h;
  };
  for (const Case& c : {
           Case{fourcc("YUYV"), 64, 16, fourcc("BGR4"), 160, 40},  // via planar 4:2:2
           Case{fourcc("YUYV"), 64, 16, fourcc("RGBP"), 32, 8},
           Case{fourcc("BGR4"), 64, 16, fourcc("RGBO"), 200, 50},
           Case{fourcc("RGBP"), 64, 16, fourcc("YU12"), 176, 144},  // an encoder's input
           Case{fourcc("NV12"), 64, 16, fourcc("BGR3"), 40, 6},
       }) {
    SCOPED_TRACE(name_of(c.in) + " -> " + name_of(c.out) + " " + std::to_string(c.out_w));
    const std::vector<std::uint8_t> in = make_frame(c.in, c.in_w, c.in_h, bars(c.in_w));
    Converter conv;
    const std::vector<std::uint8_t> out =
        convert_to(conv, c.in, c.in_w, c.in_h, in, c.out, c.out_w, c.out_h);
    if (!out.empty()) expect_bars(c.out, out, c.out_w, c.out_h, kTolerance);
  }
}

// Odd widths and heights leave a last pixel without a pair and a last row
// without a partner in the chroma planes; frames and pictures end at a
// guard page.
TEST(Converter, OddSizesStayInsideTheirBuffers) {
  constexpr int w = 37, h = 19;
  for (Fourcc in_format : fixture_layouts()) {
    const std::vector<std::uint8_t> bytes = make_frame(in_format, w, h, uniform(kRed));
    GuardedBuffer in(bytes);
    const std::optional<Frame> frame = Frame::in_buffer(in_format, w, h, 0, in.bytes());
    ASSERT_TRUE(frame) << name_of(in_format);
    Converter conv;
    for (auto [out_format, out_w, out_h] :
         {std::tuple{fourcc("BGR4"), w, h}, std::tuple{fourcc("RGBP"), 23, 11},
          std::tuple{fourcc("BGR3"), 41, 23}, std::tuple{fourcc("YU12"), w, h}}) {
      SCOPED_TRACE(name_of(in_format) + " -> " + name_of(out_format));
      GuardedBuffer out(picture_size(out_format, out_w, out_h));
      ASSERT_TRUE(conv.convert(*frame, Picture{out_format, out_w, out_h, 0, out.bytes()}))
          << conv.error();
      int wrong = 0;
      for (int y = 0; y < out_h; ++y)
        for (int x = 0; x < out_w; ++x) {
          wrong += !shows(sample_at(out_format, out.bytes(), out_w, out_h, x, y), kRed, kTolerance);
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST(Converter, HonoursBytesPerLine) {
  // A YUYV frame with 96-byte rows for 40 pixels, into BGR4 rows of 200
  // bytes; a YU12 frame whose chroma rows are half the luma rows.
  constexpr int w = 40, h = 8;
  Converter conv;
  for (auto [format, packed_row, bpl] :
       {std::tuple{fourcc("YUYV"), 80, 96}, std::tuple{fourcc("YU12"), 40, 48}}) {
    SCOPED_TRACE(name_of(format));
    const std::vector<std::uint8_t> packed = make_frame(format, w, h, bars(w));
    std::vector<std::uint8_t> padded;
    // Copy each plane's rows with their padding; planes of YU12 after the
    // first have half the rows and half the row bytes.
    std::size_t at = 0;
    for (auto [rows, row, pitch] :
         format == fourcc("YUYV")
             ? std::vector<std::tuple<int, int, int>>{{h, packed_row, bpl}}
             : std::vector<std::tuple<int, int, int>>{
                   {h, packed_row, bpl}, {h / 2, w / 2, bpl / 2}, {h / 2, w / 2, bpl / 2}}) {
      for (int y = 0; y < rows; ++y, at += row) {
        padded.insert(padded.end(), packed.begin() + at, packed.begin() + at + row);
        padded.insert(padded.end(), pitch - row, 0xEE);
      }
    }
    const std::optional<Frame> frame = Frame::in_buffer(format, w, h, bpl, padded);
    ASSERT_TRUE(frame);
    std::vector<std::uint8_t> out(200 * h, 0x55);
    ASSERT_TRUE(conv.convert(*frame, Picture{fourcc("BGR4"), w, h, 200, out})) << conv.error();
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < h; ++y) rows.insert(rows.end(), &out[200 * y], &out[200 * y + 4 * w]);
    expect_bars(fourcc("BGR4"), rows, w, h, kTolerance);
  }
}

TEST(Converter, RefusesShortOrBadlyShapedBuffers) {
  const std::vector<std::uint8_t> bytes(64 * 16 * 2);
  const auto span = std::span<const std::uint8_t>(bytes);
  EXPECT_TRUE(Frame::in_buffer(fourcc("YUYV"), 64, 16, 0, span));
  EXPECT_FALSE(Frame::in_buffer(fourcc("YUYV"), 64, 16, 0, span.first(span.size() - 1)));
  EXPECT_FALSE(Frame::in_buffer(fourcc("YUYV"), 64, 16, 100, span));  // rows shorter than pixels
  EXPECT_FALSE(Frame::in_buffer(fourcc("YUYV"), 64, 16, 160, span));  // padded rows do not fit
  EXPECT_TRUE(Frame::in_buffer(fourcc("YU12"), 64, 16, 0, span.first(1536)));
  EXPECT_FALSE(Frame::in_buffer(fourcc("YU12"), 64, 16, 0, span.first(1535)));
  EXPECT_FALSE(Frame::in_buffer(fourcc("YUYV"), 0, 16, 0, span));
  EXPECT_FALSE(Frame::in_buffer(fourcc("YUYV"), 64, -1, 0, span));
  EXPECT_FALSE(Frame::in_buffer(fourcc("GREY"), kMaxSide + 1, 1, 0, span));
  EXPECT_FALSE(Frame::in_buffer(fourcc("ABCD"), 64, 16, 0, span));
  EXPECT_FALSE(Frame::in_buffer(fourcc("MJPG"), 64, 16, 0, {}));

  Converter conv;
  const Frame frame = *Frame::in_buffer(fourcc("YUYV"), 64, 16, 0, span);
  GuardedBuffer out(64 * 16 * 4 - 1);
  EXPECT_FALSE(conv.convert(frame, Picture{fourcc("BGR4"), 64, 16, 0, out.bytes()}));
  EXPECT_NE(std::strstr(conv.error(), "bytes"), nullptr) << conv.error();
  EXPECT_FALSE(conv.convert(frame, Picture{fourcc("BGR4"), 64, 16, 200, out.bytes()}));
  EXPECT_FALSE(conv.convert(frame, Picture{fourcc("MJPG"), 64, 16, 0, out.bytes()}));

  // Frames put together by hand: a row pitch shorter than the pixels, fewer
  // bytes than the planes need, a plane missing.
  Frame bad = frame;
  bad.pitch[0] = 127;
  EXPECT_FALSE(conv.convert(bad, Picture{fourcc("RGBP"), 64, 16, 0, out.bytes()}));
  bad = frame;
  bad.size = 64 * 16 * 2 - 1;
  EXPECT_FALSE(conv.convert(bad, Picture{fourcc("RGBP"), 64, 16, 0, out.bytes()}));
  bad = *Frame::in_buffer(fourcc("YU12"), 64, 16, 0, span);
  bad.plane[2] = nullptr;
  EXPECT_FALSE(conv.convert(bad, Picture{fourcc("RGBP"), 64, 16, 0, out.bytes()}));
  EXPECT_STRNE(conv.error(), "");
}

TEST(Converter, DecodesJpegIntoEveryLayout) {
  constexpr int w = 64, h = 16;
  const std::vector<std::uint8_t> jpeg = make_jpeg(w, h, bars(w));
  Converter conv;
  for (Fourcc out_format : fixture_layouts())
    for (auto [out_w, out_h] : {std::pair{w, h}, std::pair{2 * w, 3 * h}}) {
      SCOPED_TRACE(name_of(out_format) + " " + std::to_string(out_w));
      const std::vector<std::uint8_t> out =
          convert_to(conv, fourcc("MJPG"), w, h, jpeg, out_format, out_w, out_h);
      if (!out.empty()) expect_bars(out_format, out, out_w, out_h, 24);
    }
}

// libjpeg's default dither mode makes a flat colour into a pattern in
// RGB565; a flat field must stay flat.
TEST(Converter, JpegIntoRgb565IsNotDithered) {
  constexpr Colour kSlate{{100, 150, 200}, 0, 0, 0};
  const std::vector<std::uint8_t> jpeg = make_jpeg(64, 64, uniform(kSlate), 100, TJSAMP_444);
  Converter conv;
  const std::vector<std::uint8_t> out =
      convert_to(conv, fourcc("JPEG"), 64, 64, jpeg, fourcc("RGBP"), 64, 64);
  ASSERT_FALSE(out.empty());
  for (std::size_t i = 2; i < out.size(); i += 2) {
    ASSERT_EQ(std::memcmp(&out[0], &out[i], 2), 0) << "pixel " << i / 2;
  }
}

TEST(Converter, RefusesDamagedJpegAndRecovers) {
  constexpr int w = 64, h = 48;
  const std::vector<std::uint8_t> good = make_jpeg(w, h, bars(w));
  std::size_t scan = 0;  // first byte of the entropy-coded data
  for (std::size_t i = 0; i + 1 < good.size(); ++i) {
    if (good[i] == 0xFF && good[i + 1] == 0xDA) {
      scan = i + 2 + (good[i + 2] << 8 | good[i + 3]);
      break;
    }
  }
  ASSERT_GT(scan, 0u);
  const std::size_t mid = scan + (good.size() - scan) / 2;
  auto cut = [&](std::size_t n) {
    return std::vector<std::uint8_t>(good.begin(), good.begin() + n);
  };
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v = good;
    std::copy(bytes.begin(), bytes.end(), v.begin() + at);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int w, h;
  };
  const std::vector<Case> cases{
      {"start of image only", cut(2), w, h},
      {"headers only", cut(scan), w, h},
      {"cut in the middle of the data", cut(mid), w, h},
      {"an end marker in the middle of the data", with(mid, {0xFF, 0xD9}), w, h},
      {"a restart marker where none belongs", with(mid, {0xFF, 0xD3}), w, h},
      {"not a JPEG", std::vector<std::uint8_t>(300, 0x42), w, h},
      {"a frame of another size", good, w / 2, h},
  };
  Converter conv;
  for (const Case& c : cases) {
    for (Fourcc out_format : {fourcc("BGR4"), fourcc("RGBP"), fourcc("RGBO")}) {
      SCOPED_TRACE(std::string(c.what) + " into " + name_of(out_format));
      GuardedBuffer in(c.bytes);
      GuardedBuffer out(picture_size(out_format, c.w, c.h));
      const Frame frame = *Frame::in_buffer(fourcc("MJPG"), c.w, c.h, 0, in.bytes());
      EXPECT_FALSE(conv.convert(frame, Picture{out_format, c.w, c.h, 0, out.bytes()}));
      EXPECT_STRNE(conv.error(), "");
      // The next whole frame converts as ever.
      const std::vector<std::uint8_t> next =
          convert_to(conv, fourcc("MJPG"), w, h, good, out_format, w, h);
      if (!next.empty()) expect_bars(out_format, next, w, h, 24);
    }
  }
}

}  // namespace
}  // namespace lanav::media
