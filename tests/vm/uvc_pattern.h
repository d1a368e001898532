// The picture of the test VM's UVC camera: a frame counter above 75 % colour
// bars. The camera's daemon draws it with these functions and tests read it
// back with them, from raw frames, decoded JPEG or a screenshot of a window
// that shows it at any size.
//
// Layout (as fractions of the picture, so it survives scaling):
//   rows [0, h/8)     the counter's 16 bits, most significant left, in 16
//                     cells across the width: white for 1, black for 0
//   rows [h/8, h/4)   the same cells with every bit inverted
//   rows [h/4, h)     8 vertical bars: white, yellow, cyan, green, magenta,
//                     red, blue, black
// The counter starts at 0 with every stream and counts the frames the camera
// sent, modulo 65536.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace uvc_pattern {

struct Yuv {
  std::uint8_t y, u, v;
};
struct Rgb {
  std::uint8_t r, g, b;
};
struct Bar {
  const char* name;
  Yuv yuv;  // BT.601, limited range: what YUYV frames carry
  Rgb rgb;  // full-range RGB: what MJPEG frames carry and a display shows
};

inline constexpr std::array<Bar, 8> kBars{{
    {"white", {180, 128, 128}, {191, 191, 191}},
    {"yellow", {162, 44, 142}, {191, 191, 0}},
    {"cyan", {131, 156, 44}, {0, 191, 191}},
    {"green", {112, 72, 58}, {0, 191, 0}},
    {"magenta", {84, 184, 198}, {191, 0, 191}},
    {"red", {65, 100, 212}, {191, 0, 0}},
    {"blue", {35, 212, 114}, {0, 0, 191}},
    {"black", {16, 128, 128}, {0, 0, 0}},
}};
inline constexpr Bar kOne{"counter 1", {235, 128, 128}, {255, 255, 255}};
inline constexpr Bar kZero{"counter 0", {16, 128, 128}, {0, 0, 0}};
inline constexpr int kCounterBits = 16;

struct Point {
  int x, y;
};

// What the pixel (x, y) of a w x h picture with this counter shows.
constexpr const Bar& at(int w, int h, std::uint16_t counter, int x, int y) {
  if (y >= h / 4) return kBars[static_cast<std::size_t>(x * 8 / w)];
  int bit = (counter >> (kCounterBits - 1 - x * kCounterBits / w)) & 1;
  if (y >= h / 8) bit ^= 1;
  return bit ? kOne : kZero;
}

// Where tests look: the middle of a counter cell (inverted: its twin in the
// second row) and of a bar.
constexpr Point cell_centre(int bit, bool inverted, int w, int h) {
  return {(2 * bit + 1) * w / (2 * kCounterBits), (inverted ? 3 : 1) * h / 16};
}
constexpr Point bar_centre(int bar, int w, int h) {
  return {(2 * bar + 1) * w / 16, 5 * h / 8};
}

// Luma (0..255) of an RGB sample, for reading the counter off RGB pictures.
constexpr int luma(Rgb c) {
  return (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
}

// The counter of a w x h picture, read through luma(x, y) (any scale of
// brightness where the cells' black is below 128 and white above); nothing
// when the two rows of cells disagree anywhere, which a damaged, shifted or
// foreign picture gives.
template <typename Luma>
std::optional<std::uint16_t> read_counter(int w, int h, Luma&& luma_at) {
  unsigned value = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    Point p = cell_centre(bit, false, w, h);
    Point q = cell_centre(bit, true, w, h);
    bool one = luma_at(p.x, p.y) >= 128;
    if (one == (luma_at(q.x, q.y) >= 128)) return std::nullopt;
    value = value << 1 | (one ? 1u : 0u);
  }
  return static_cast<std::uint16_t>(value);
}

// Empty when every bar's centre, read through rgb_at(x, y), is within
// tolerance of its colour in each channel; else which bar is off and how.
template <typename RgbAt>
std::string bars_mismatch(int w, int h, RgbAt&& rgb_at, int tolerance) {
  for (std::size_t i = 0; i < kBars.size(); ++i) {
    Point p = bar_centre(static_cast<int>(i), w, h);
    Rgb got = rgb_at(p.x, p.y);
    Rgb want = kBars[i].rgb;
    if (std::abs(got.r - want.r) > tolerance || std::abs(got.g - want.g) > tolerance ||
        std::abs(got.b - want.b) > tolerance) {
      return std::string(kBars[i].name) + " bar at (" + std::to_string(p.x) + "," +
             std::to_string(p.y) + ") is (" + std::to_string(got.r) + "," + std::to_string(got.g) +
             "," + std::to_string(got.b) + "), expected (" + std::to_string(want.r) + "," +
             std::to_string(want.g) + "," + std::to_string(want.b) + ")";
    }
  }
  return {};
}

namespace detail {
// Calls put(line, y) for the first row of each band and copies that row down
// the band: the rows of one band are alike.
template <typename Put>
void draw_rows(std::span<std::uint8_t> out, std::size_t row_bytes, int h, Put&& put) {
  for (int y = 0; y < h; ++y) {
    std::uint8_t* line = out.data() + row_bytes * static_cast<std::size_t>(y);
    if (y == 0 || y == h / 8 || y == h / 4) {
      put(line, y);
    } else {
      std::memcpy(line, line - row_bytes, row_bytes);
    }
  }
}
}  // namespace detail

// A YUYV frame (2 bytes per pixel; each pair of pixels shares the chroma of
// its left pixel) into out, which holds at least w * h * 2 bytes; w is even.
inline void fill_yuyv(std::span<std::uint8_t> out, int w, int h, std::uint16_t counter) {
  const std::size_t row = static_cast<std::size_t>(w) * 2;
  detail::draw_rows(out.first(row * static_cast<std::size_t>(h)), row, h,
                    [&](std::uint8_t* line, int y) {
                      for (int x = 0; x < w; x += 2) {
                        const Yuv& a = at(w, h, counter, x, y).yuv;
                        const Yuv& b = at(w, h, counter, x + 1, y).yuv;
                        line[2 * x] = a.y;
                        line[2 * x + 1] = a.u;
                        line[2 * x + 2] = b.y;
                        line[2 * x + 3] = a.v;
                      }
                    });
}

// Full-range YCbCr of an RGB colour, as JPEG (JFIF) carries it.
constexpr Yuv jfif(Rgb c) {
  auto byte = [](double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v + 0.5));
  };
  return {byte(0.299 * c.r + 0.587 * c.g + 0.114 * c.b),
          byte(128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b),
          byte(128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b)};
}

// The planes of a JPEG encoder's 4:2:2 input (full-range YCbCr): y holds at
// least w * h bytes, cb and cr at least w / 2 * h each; a pair of pixels has
// the chroma of its left pixel, as in YUYV. The picture decodes to the RGB
// colours.
inline void fill_jfif_422(std::span<std::uint8_t> y, std::span<std::uint8_t> cb,
                          std::span<std::uint8_t> cr, int w, int h, std::uint16_t counter) {
  const std::size_t full = static_cast<std::size_t>(w), half = full / 2;
  const std::size_t rows = static_cast<std::size_t>(h);
  detail::draw_rows(y.first(full * rows), full, h, [&](std::uint8_t* line, int row) {
    for (int x = 0; x < w; ++x) line[x] = jfif(at(w, h, counter, x, row).rgb).y;
  });
  detail::draw_rows(cb.first(half * rows), half, h, [&](std::uint8_t* line, int row) {
    for (int x = 0; x < w / 2; ++x) line[x] = jfif(at(w, h, counter, 2 * x, row).rgb).u;
  });
  detail::draw_rows(cr.first(half * rows), half, h, [&](std::uint8_t* line, int row) {
    for (int x = 0; x < w / 2; ++x) line[x] = jfif(at(w, h, counter, 2 * x, row).rgb).v;
  });
}

// An RGB frame (3 bytes per pixel) into out, which holds at least w * h * 3
// bytes.
inline void fill_rgb(std::span<std::uint8_t> out, int w, int h, std::uint16_t counter) {
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  detail::draw_rows(out.first(row * static_cast<std::size_t>(h)), row, h,
                    [&](std::uint8_t* line, int y) {
                      for (int x = 0; x < w; ++x) {
                        const Rgb& c = at(w, h, counter, x, y).rgb;
                        line[3 * x] = c.r;
                        line[3 * x + 1] = c.g;
                        line[3 * x + 2] = c.b;
                      }
                    });
}

}  // namespace uvc_pattern
