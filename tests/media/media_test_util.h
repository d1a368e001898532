// Fixtures for the media tests: buffers that fault on the first byte past
// their end, frames of known colours written byte by byte in each layout, and
// readers of the pixels a conversion wrote.
#pragma once

#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "convert.h"

namespace lanav::media::testing {

// Bytes whose last one lies just before an inaccessible page: a read or
// write past the end faults at once, in our code or in a library's (which
// the sanitizers do not see into).
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (size + page - 1) / page;
    map_size_ = (data_pages + 1) * page;
    void* map =
        mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    map_ = static_cast<std::uint8_t*>(map);
    if (mprotect(map_ + data_pages * page, page, PROT_NONE) != 0) {
      throw std::runtime_error("mprotect failed");
    }
    data_ = map_ + data_pages * page - size;
  }
  GuardedBuffer(std::span<const std::uint8_t> bytes) : GuardedBuffer(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_);
  }
  ~GuardedBuffer() { munmap(map_, map_size_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::span<std::uint8_t> bytes() { return {data_, size_}; }

 private:
  std::size_t size_;
  std::size_t map_size_ = 0;
  std::uint8_t* map_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

struct Rgb {
  int r, g, b;
};

// A colour with its ITU-R BT.601 studio-range Y, U, V.
struct Colour {
  Rgb rgb;
  int y, u, v;
};

inline constexpr Colour kRed{{255, 0, 0}, 81, 90, 240};
inline constexpr Colour kGreen{{0, 255, 0}, 145, 54, 34};
inline constexpr Colour kBlue{{0, 0, 255}, 41, 240, 110};
inline constexpr Colour kWhite{{255, 255, 255}, 235, 128, 128};

// Four vertical bars: red, green, blue, white.
inline Colour bar_at(int x, int width) {
  constexpr std::array bars{kRed, kGreen, kBlue, kWhite};
  return bars[static_cast<std::size_t>(x * 4 / width)];
}

// The layouts a frame can be made in, written here byte by byte.
inline const std::vector<Fourcc>& fixture_layouts() {
  static const std::vector<Fourcc> layouts{
      fourcc("RGBO"), fourcc("RGBP"), fourcc("BGR3"), fourcc("BGR4"), fourcc("XR24"),
      fourcc("RGB3"), fourcc("XB24"), fourcc("YUYV"), fourcc("UYVY"), fourcc("YVYU"),
      fourcc("422P"), fourcc("YU12"), fourcc("YV12"), fourcc("NV12"), fourcc("NV21")};
  return layouts;
}

inline std::string name_of(Fourcc f) {
  return {static_cast<char>(f), static_cast<char>(f >> 8), static_cast<char>(f >> 16),
          static_cast<char>(f >> 24)};
}

// A frame of `layout` with rows packed, each pixel x of the colour
// colour_at(x). Chroma of subsampled layouts is taken from the left pixel of
// each pair.
inline std::vector<std::uint8_t> make_frame(Fourcc layout, int w, int h,
                                            const std::function<Colour(int)>& colour_at) {
  const int cw = (w + 1) / 2;  // chroma samples across
  const int ch = (h + 1) / 2;  // chroma rows of 4:2:0
  std::vector<std::uint8_t> out;
  auto rgb_rows = [&](auto put) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) put(colour_at(x).rgb);
  };
  auto put16 = [&](int v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto push = [&](std::initializer_list<int> bytes) {
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  };
  auto plane = [&](int rows, int across, auto sample) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < across; ++x) push({sample(x)});
  };
  auto luma = [&](int x) { return colour_at(x).y; };
  auto u = [&](int x) { return colour_at(2 * x).u; };
  auto v = [&](int x) { return colour_at(2 * x).v; };
  auto uv_pairs = [&](bool v_first) {
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        const Colour c = colour_at(2 * x);
        push({v_first ? c.v : c.u, v_first ? c.u : c.v});
      }
  };
  auto packed422 = [&](std::array<int, 4> order) {  // positions of Y0 U Y1 V
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < cw; ++x) {
        const Colour c0 = colour_at(2 * x);
        const Colour c1 = colour_at(std::min(2 * x + 1, w - 1));
        std::array<int, 4> bytes{};
        bytes[order[0]] = c0.y;
        bytes[order[1]] = c0.u;
        bytes[order[2]] = c1.y;
        bytes[order[3]] = c0.v;
        push({bytes[0], bytes[1], bytes[2], bytes[3]});
      }
  };
  switch (layout) {
    case fourcc("RGBO"):
      rgb_rows([&](Rgb c) { put16((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3); });
      break;
    case fourcc("RGBP"):
      rgb_rows([&](Rgb c) { put16((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3); });
      break;
    case fourcc("BGR3"):
      rgb_rows([&](Rgb c) { push({c.b, c.g, c.r}); });
      break;
    case fourcc("BGR4"):
    case fourcc("XR24"):
      rgb_rows([&](Rgb c) { push({c.b, c.g, c.r, 0}); });
      break;
    case fourcc("RGB3"):
      rgb_rows([&](Rgb c) { push({c.r, c.g, c.b}); });
      break;
    case fourcc("XB24"):
      rgb_rows([&](Rgb c) { push({c.r, c.g, c.b, 0}); });
      break;
    case fourcc("YUYV"):
      packed422({0, 1, 2, 3});
      break;
    case fourcc("UYVY"):
      packed422({1, 0, 3, 2});
      break;
    case fourcc("YVYU"):
      packed422({0, 3, 2, 1});
      break;
    case fourcc("422P"):
      plane(h, w, luma), plane(h, cw, u), plane(h, cw, v);
      break;
    case fourcc("YU12"):
      plane(h, w, luma), plane(ch, cw, u), plane(ch, cw, v);
      break;
    case fourcc("YV12"):
      plane(h, w, luma), plane(ch, cw, v), plane(ch, cw, u);
      break;
    case fourcc("NV12"):
      plane(h, w, luma), uv_pairs(false);
      break;
    case fourcc("NV21"):
      plane(h, w, luma), uv_pairs(true);
      break;
    default:
      throw std::invalid_argument("no fixture for " + name_of(layout));
  }
  return out;
}

// What a picture holds at (x, y): R, G, B for RGB layouts (5- and 6-bit
// fields widened to 8 bits), Y, U, V for YUV ones. `rgb` tells which.
struct Sample {
  bool rgb;
  int a, b, c;
};

inline Sample sample_at(Fourcc layout, std::span<const std::uint8_t> bytes, int w, int h, int x,
                        int y) {
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  auto at = [&](std::size_t i) -> int { return bytes[i]; };
  auto widen5 = [](int v) { return v << 3 | v >> 2; };
  auto widen6 = [](int v) { return v << 2 | v >> 4; };
  const auto px = static_cast<std::size_t>(y) * w + x;
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  switch (layout) {
    case fourcc("RGBO"): {
      const int v = at(2 * px) | at(2 * px + 1) << 8;
      return {true, widen5(v >> 10 & 31), widen5(v >> 5 & 31), widen5(v & 31)};
    }
    case fourcc("RGBP"): {
      const int v = at(2 * px) | at(2 * px + 1) << 8;
      return {true, widen5(v >> 11 & 31), widen6(v >> 5 & 63), widen5(v & 31)};
    }
    case fourcc("BGR3"):
      return {true, at(3 * px + 2), at(3 * px + 1), at(3 * px)};
    case fourcc("BGR4"):
    case fourcc("XR24"):
      return {true, at(4 * px + 2), at(4 * px + 1), at(4 * px)};
    case fourcc("RGB3"):
      return {true, at(3 * px), at(3 * px + 1), at(3 * px + 2)};
    case fourcc("XB24"):
      return {true, at(4 * px), at(4 * px + 1), at(4 * px + 2)};
    case fourcc("YUYV"):
    case fourcc("UYVY"):
    case fourcc("YVYU"): {
      const std::size_t pair = (static_cast<std::size_t>(y) * cw + x / 2) * 4;
      std::array<int, 4> q{at(pair), at(pair + 1), at(pair + 2), at(pair + 3)};
      if (layout == fourcc("UYVY")) q = {q[1], q[0], q[3], q[2]};
      if (layout == fourcc("YVYU")) q = {q[0], q[3], q[2], q[1]};
      return {false, q[x % 2 == 0 ? 0 : 2], q[1], q[3]};
    }
    case fourcc("422P"): {
      const std::size_t c = static_cast<std::size_t>(y) * cw + x / 2;
      const std::size_t plane = static_cast<std::size_t>(cw) * h;
      return {false, at(px), at(luma + c), at(luma + plane + c)};
    }
    case fourcc("YU12"):
    case fourcc("YV12"): {
      const std::size_t c = static_cast<std::size_t>(y / 2) * cw + x / 2;
      const std::size_t plane = static_cast<std::size_t>(cw) * ch;
      const int first = at(luma + c), second = at(luma + plane + c);
      return layout == fourcc("YU12") ? Sample{false, at(px), first, second}
                                      : Sample{false, at(px), second, first};
    }
    case fourcc("NV12"):
    case fourcc("NV21"): {
      const std::size_t c = luma + (static_cast<std::size_t>(y / 2) * cw + x / 2) * 2;
      return layout == fourcc("NV12") ? Sample{false, at(px), at(c), at(c + 1)}
                                      : Sample{false, at(px), at(c + 1), at(c)};
    }
    default:
      throw std::invalid_argument("no reader for " + name_of(layout));
  }
}

// True when `s` shows colour `c` within `tolerance` per component.
inline bool shows(const Sample& s, const Colour& c, int tolerance) {
  const std::array<int, 3> want =
      s.rgb ? std::array<int, 3>{c.rgb.r, c.rgb.g, c.rgb.b} : std::array<int, 3>{c.y, c.u, c.v};
  return std::abs(s.a - want[0]) <= tolerance && std::abs(s.b - want[1]) <= tolerance &&
         std::abs(s.c - want[2]) <= tolerance;
}

// A JPEG of w x h 24-bit RGB pixels of colour_at(x), made by libjpeg-turbo.
inline std::vector<std::uint8_t> make_jpeg(int w, int h,
                                           const std::function<Colour(int)>& colour_at,
                                           int quality = 95, int subsampling = TJSAMP_420) {
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = colour_at(x).rgb;
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                             static_cast<std::uint8_t>(c.b)});
    }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, subsampling, quality,
                             TJFLAG_ACCURATEDCT);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  if (out.empty()) throw std::runtime_error("tjCompress2 failed");
  return out;
}

// A BGRX picture like a camera's: smooth gradients, a soft wave that
// moves with `t`, and a white square that moves across.
inline std::vector<std::uint8_t> scene(int w, int h, int t) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool square = std::abs(x - (t * 5) % w) < 8 && std::abs(y - h / 3) < 8;
      p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y + 4.0 * t) / 9.0));
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(x * 255 / w);
      p[3] = 0;
      if (square) p[0] = p[1] = p[2] = 255;
    }
  return px;
}

// Peak signal-to-noise ratio in dB of two BGRX pictures of the same size
// (their R, G and B); 99 when they are equal.
inline double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
    ++n;
  }
  if (n == 0 || a.size() != b.size()) return 0;
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

}  // namespace lanav::media::testing
