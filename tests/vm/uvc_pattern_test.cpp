// The UVC camera's picture read back the way tests read it: from raw YUYV,
// from RGB at the camera's size and scaled to other sizes (a window shows it
// zoomed), and refused when it is not the camera's picture.
#include "uvc_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using uvc_pattern::Rgb;

struct Picture {
  int w, h;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgb[static_cast<std::size_t>(y * w + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Picture draw(int w, int h, std::uint16_t counter) {
  Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  uvc_pattern::fill_rgb(p.rgb, w, h, counter);
  return p;
}

// Nearest-neighbour scaling, as a zoomed window shows it.
Picture scale(const Picture& in, int w, int h) {
  Picture out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = in.at(x * in.w / w, y * in.h / h);
      std::uint8_t* p = &out.rgb[static_cast<std::size_t>(y * w + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return out;
}

std::optional<std::uint16_t> counter_of(const Picture& p) {
  return uvc_pattern::read_counter(p.w, p.h,
                                   [&](int x, int y) { return uvc_pattern::luma(p.at(x, y)); });
}

std::string bars_of(const Picture& p) {
  return uvc_pattern::bars_mismatch(
      p.w, p.h, [&](int x, int y) { return p.at(x, y); }, 8);
}

TEST(UvcPattern, YuyvCountersReadBack) {
  for (std::uint16_t counter : {0, 1, 0x8001, 0x1234, 0xffff}) {
    for (auto [w, h] : {std::pair{176, 144}, {352, 288}, {640, 480}}) {
      std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 2);
      uvc_pattern::fill_yuyv(frame, w, h, counter);
      auto luma = [&](int x, int y) { return frame[static_cast<std::size_t>(y * w + x) * 2]; };
      EXPECT_EQ(uvc_pattern::read_counter(w, h, luma), counter) << w << "x" << h;
      // Bars in YUYV: the centre of the green bar.
      auto [x, y] = uvc_pattern::bar_centre(3, w, h);
      const std::uint8_t* p = &frame[static_cast<std::size_t>(y * w + (x & ~1)) * 2];
      EXPECT_EQ(p[0], uvc_pattern::kBars[3].yuv.y);
      EXPECT_EQ(p[1], uvc_pattern::kBars[3].yuv.u);
      EXPECT_EQ(p[3], uvc_pattern::kBars[3].yuv.v);
    }
  }
}

TEST(UvcPattern, RgbReadsBackAtOtherSizes) {
  struct Case {
    int w, h, to_w, to_h;
  };
  for (Case c : {Case{176, 144, 176, 144},
                 {176, 144, 352, 288},
                 {176, 144, 500, 377},
                 {640, 480, 320, 240},
                 {640, 480, 176, 144}}) {
    Picture p = scale(draw(c.w, c.h, 0xa5c3), c.to_w, c.to_h);
    EXPECT_EQ(counter_of(p), 0xa5c3)
        << c.w << "x" << c.h << " shown at " << c.to_w << "x" << c.to_h;
    EXPECT_EQ(bars_of(p), "") << c.w << "x" << c.h << " shown at " << c.to_w << "x" << c.to_h;
  }
}

TEST(UvcPattern, RefusesWhatIsNotTheCamerasPicture) {
  Picture grey{176, 144, std::vector<std::uint8_t>(176 * 144 * 3, 128)};
  EXPECT_EQ(counter_of(grey), std::nullopt);

  // One damaged cell: the two rows disagree there.
  Picture p = draw(176, 144, 0x00ff);
  auto [x, y] = uvc_pattern::cell_centre(4, true, 176, 144);
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      std::uint8_t* px = &p.rgb[static_cast<std::size_t>((y + dy) * 176 + x + dx) * 3];
      px[0] = px[1] = px[2] = 0;
    }
  }
  EXPECT_EQ(counter_of(p), std::nullopt);

  // Upside down: the bars where the counter should be.
  Picture flipped = draw(176, 144, 7);
  for (int row = 0; row < 144 / 2; ++row) {
    for (int i = 0; i < 176 * 3; ++i) {
      std::swap(flipped.rgb[static_cast<std::size_t>(row * 176 * 3 + i)],
                flipped.rgb[static_cast<std::size_t>((143 - row) * 176 * 3 + i)]);
    }
  }
  EXPECT_EQ(counter_of(flipped), std::nullopt);
}

TEST(UvcPattern, NamesABarInTheWrongColour) {
  Picture p = draw(352, 288, 0);
  auto [x, y] = uvc_pattern::bar_centre(5, 352, 288);  // red
  std::uint8_t* px = &p.rgb[static_cast<std::size_t>(y * 352 + x) * 3];
  px[0] = 0;
  px[2] = 191;  // blue instead
  EXPECT_EQ(bars_of(p), "red bar at (242,180) is (0,0,191), expected (191,0,0)");
}

}  // namespace
